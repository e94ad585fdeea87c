#ifndef NOMACHINEPASSWORDS_H
#define NOMACHINEPASSWORDS_H

#include <QByteArray>
#include <QMap>
#include <QString>

// Keeps the machine's PostgreSQL passwords (~/.pgpass, PGPASSWORD,
// PGPASSFILE) away from a test, and gives them back after it.
class NoMachinePasswords
{
public:
    explicit NoMachinePasswords(const QString &home)
    {
        for (const char *name : names)
            saved.insert(name, qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray());
        qputenv("HOME", home.toUtf8());
        qunsetenv("PGPASSWORD");
        qunsetenv("PGPASSFILE");
    }
    ~NoMachinePasswords()
    {
        for (const char *name : names) {
            if (saved.value(name).isNull())
                qunsetenv(name);
            else
                qputenv(name, saved.value(name));
        }
    }

private:
    static constexpr const char *names[] = {"HOME", "PGPASSWORD", "PGPASSFILE"};
    QMap<QByteArray, QByteArray> saved;
};

#endif // NOMACHINEPASSWORDS_H
