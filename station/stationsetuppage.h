#ifndef STATIONSETUPPAGE_H
#define STATIONSETUPPAGE_H

#include "station.h"
#include "stationview.h"
#include "storeurl.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QString>

#include <memory>

class RecordStore;

namespace Ui
{
class StationWindow;
}

// The station window's set-up page: the store, the fixture's address, the
// station's name, the product, the operator, the shift and the serial rules,
// remembered between runs; and the window's connection to that store. A
// password typed into a PostgreSQL store URL leaves the field at once and is
// kept in memory only: it is handed to the database client beside the URL,
// never written to the settings, a URL text or the log.
class StationSetupPage : public QObject
{
    Q_OBJECT
public:
    // ui: the window's form, whose set-up page this fills; it outlives this.
    explicit StationSetupPage(Ui::StationWindow *ui, QObject *parent = nullptr);
    ~StationSetupPage() override;

    // The store as the field names it (the default store when it is empty),
    // with the password typed for it.
    StoreUrl storeUrl() const;
    // The window's connection to the store the fields name, kept while they
    // name the same store with the same password; false with error set when
    // it cannot be opened.
    bool openStore(QString *error);
    // That connection when it is open; null otherwise.
    RecordStore *openedStore() const;
    // The connection for a read: opened again after a loss once its backoff
    // has passed. Null while it waits (error empty) or cannot be opened
    // (error set).
    RecordStore *readableStore(QString *error);
    // A read failed: the connection is closed; it is opened again after a
    // short wait, longer while the store stays lost.
    void storeLost();
    void storeRead();
    // A run's settings as the fields give them, with the station's name
    // always set.
    Production::StationSettings settings() const;
    // The name typed, else the default of the fixture's address and port.
    QString stationName() const;
    // Moves a password typed into the store field out of it.
    void takePasswordFromField();
    // Lists the store's products, keeping the one chosen; known is null when
    // the store cannot be used, and error says why.
    void listProducts(const Production::ProductCounts *known, const QString &error);
    void setMessage(const QString &text);

    void loadSettings();
    void saveSettings() const;

signals:
    // Another store was typed or chosen: its products are wanted.
    void storeEdited();

private:
    void chooseStore();
    void showDefaultName();

    Ui::StationWindow *ui;
    std::unique_ptr<RecordStore> store; // on the window's thread
    QDeadlineTimer storeRetry;          // after a loss: not opened again before this
    int storeBackoffMs = 0;
    QString pgPassword;   // from a typed URL: kept in memory only
    QString savedProduct; // the product of the last run, until the store lists its products
};

#endif // STATIONSETUPPAGE_H
