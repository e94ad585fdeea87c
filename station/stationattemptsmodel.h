#ifndef STATIONATTEMPTSMODEL_H
#define STATIONATTEMPTSMODEL_H

#include <QStandardItemModel>
#include <QStringList>
#include <QVector>

class RecordStore;
namespace Production
{
struct StationAttempt;
}

// The attempts table of one station, newest first, read from the store:
// its time, result word, unit, product, record prefix and, for a FAIL or a
// refused serial, the reason; each row in its verdict's colour.
class StationAttemptsModel : public QStandardItemModel
{
    Q_OBJECT
public:
    explicit StationAttemptsModel(QObject *parent = nullptr);

    // Reads the station's newest attempts again; false, with error set and
    // the rows as they were, when the store cannot be read.
    bool read(RecordStore &store, const QString &station, QString *error);

private:
    QStringList rowTexts(const Production::StationAttempt &attempt) const;

    QVector<QStringList> shown; // the texts of the rows shown
};

#endif // STATIONATTEMPTSMODEL_H
