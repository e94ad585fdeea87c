#ifndef STATIONEXPORT_H
#define STATIONEXPORT_H

#include <QCoreApplication>
#include <QDateTime>
#include <QString>

class QWidget;
class RecordStore;

// Export…: the shift's attempts of this station as a CSV file the operator
// names (a name is offered; ".csv" is added to one without a suffix), and a
// word of where it went. folder: where the last export went, kept by the
// caller; updated on success.
class StationExport
{
    Q_DECLARE_TR_FUNCTIONS(StationExport)

public:
    static void shiftAttempts(QWidget *parent, RecordStore &store, const QString &station,
                              const QDateTime &shiftStart, QString *folder);
};

#endif // STATIONEXPORT_H
