#ifndef STORERESULT_H
#define STORERESULT_H

#include <QString>

// How a store call failed, for a front end to choose its exit code.
enum class StoreFailure {
    None,
    Database, // the store cannot be opened, read or written
    Refused,  // the store's rules forbid it (state, unit, bad import files)
    NotFound, // no such record or claim
    NoneLeft, // no available record for the claim
    Corrupt,  // a record's bytes no longer match its SHA-256: it was not handed out
    Released, // the claim was released or taken over while its unit was written
};

struct StoreResult {
    StoreFailure failure = StoreFailure::None;
    QString error;
    bool ok() const { return failure == StoreFailure::None; }
};

#endif // STORERESULT_H
