#ifndef STATIONSETUPPAGE_H
#define STATIONSETUPPAGE_H

#include "station.h"
#include "stationview.h"
#include "storeurl.h"

#include <QObject>
#include <QString>

namespace Ui
{
class StationWindow;
}

// The station window's set-up page: the store, the fixture's address, the
// product, the operator, the shift and the serial rules, remembered between
// runs. A password typed into a PostgreSQL store URL leaves the field at
// once and is kept in memory only: it is handed to the database client
// beside the URL, never written to the settings, a URL text or the log.
class StationSetupPage : public QObject
{
    Q_OBJECT
public:
    // ui: the window's form, whose set-up page this fills; it outlives this.
    explicit StationSetupPage(Ui::StationWindow *ui, QObject *parent = nullptr);

    // The store as the field names it (the default store when it is empty),
    // with the password typed for it.
    StoreUrl storeUrl() const;
    // A run's settings as the fields give them.
    Production::StationSettings settings() const;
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

    Ui::StationWindow *ui;
    QString pgPassword;   // from a typed URL: kept in memory only
    QString savedProduct; // the product of the last run, until the store lists its products
};

#endif // STATIONSETUPPAGE_H
