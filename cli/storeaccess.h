#ifndef STOREACCESS_H
#define STOREACCESS_H

#include "commandline.h"
#include "recordstore.h"

#include <QString>

// The store a command uses: --store or VORLA_MPC_STORE; pool and station fall
// back to the default SQLite file ($XDG_STATE_HOME/vorla-mpc/records.sqlite).
// Empty when a command runs without one.
QString storeUrlFor(const Options &o);

// Opens and migrates it, with this program as the actor; false with the
// reason (a store newer than this program is refused, never altered). Only
// pool init and pool import make a store (OpenMode::Create).
bool openStore(RecordStore &store, const QString &url, QString *error,
               OpenMode mode = OpenMode::Existing);

// The URL as results and journals show it: never a password.
QString shownStoreUrl(const QString &url);

#endif // STOREACCESS_H
