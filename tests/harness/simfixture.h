#ifndef SIMFIXTURE_H
#define SIMFIXTURE_H

#include "kamosimulator.h"

#include <QString>

class Dialog;

// A simulator on 127.0.0.1 (port chosen by the system) and helpers that point
// the real window's address and port fields at it.
class SimFixture
{
public:
    explicit SimFixture(KamoSimulator::Family family = KamoSimulator::Family::Xg,
                        bool eepromBlank = false);
    KamoSimulator sim;

    QString ipText() const { return QStringLiteral("127.0.0.1"); }
    QString portText() const { return QString::number(sim.port()); }
    void aim(Dialog &dialog) const; // sets lineEditIP and lineEditUDP
};

// Sets a line edit of the window by object name (fails the test when missing).
void setLineEdit(Dialog &dialog, const char *objectName, const QString &text);
void setInitCheckBox(Dialog &dialog, bool checked);

// Writes bytes to a new file in dir and returns its path.
QString writeFile(const QString &dir, const QString &name, const QByteArray &bytes);

#endif // SIMFIXTURE_H
