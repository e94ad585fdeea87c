#ifndef RESULTS_H
#define RESULTS_H

#include "mpcrecord.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// What an operation did, for a caller to branch on.
enum class Outcome {
    Done,         // did what was asked (an already installed record included)
    Cancelled,    // the operator did not confirm
    InvalidInput, // no file chosen, or a port text that is no number
    FileError,    // the record file cannot be used
    Unreachable,  // a read the operation needed was not answered
    Mismatch,     // file and device are of different families
    Refused,      // an enable or a write was not acknowledged
    VerifyFailed, // read back differs from what was written
    Interrupted,  // the operator asked to stop
};

// The record file as loaded once for one operation.
struct RecordFile {
    QString path; // as typed
    bool loaded = false;
    MpcRecord record;

    static RecordFile load(const QString &path); // an empty path loads nothing
    // A record held in memory (from the record store), named for messages.
    static RecordFile fromBytes(const QByteArray &bytes, const QString &name);
};

// One acknowledged EEPROM write.
struct WrittenRange {
    quint32 address;
    QByteArray bytes;
};

struct OperationResult {
    Outcome outcome = Outcome::Done;
    QString error; // the failure as told to the operator
    // A failure that only a caller's own option can cause (the family check
    // before the enable, an extension chunk that must be copied, a refusal
    // after reading), in the caller's words; empty otherwise.
    QString detail;
    QList<WrittenRange> written; // acknowledged EEPROM writes, in order
    int bytesWritten = 0;
    bool initialized = false;   // this run wrote the EEPROM's settings
    bool skipped = false;       // the record was already installed
    bool verified = false;      // every written range read back equal
    bool disableFailed = false; // write enable could not be switched off
    // An enable was sent and no disable acknowledged after it: the device may
    // still accept EEPROM writes.
    bool writeEnableLeftOn = false;
    bool enableRefused = false; // the enable itself was not acknowledged
    // An EEPROM write request went out: whatever its reply, the device may
    // have stored something.
    bool eepromWriteSent = false;
    // Extension area chunks of an initializing XG write that were not copied
    // (their EEPROM start addresses), and why.
    QList<quint32> extensionChunksFailed;
    QStringList extensionChunkErrors;
    QByteArray eepromBefore; // 0xFFFFFC00 to 0xFFFFFC7F where read before writing
    QByteArray eepromAfter;  // the same range where read back
    // The last transaction ended at once because nothing listens at the
    // target's port (only where the client is asked to notice that).
    bool portUnreachable = false;
    int transactions = 0;
    // What the Check stage found, where the operation ran it.
    bool deviceReached = false;
    bool deviceIsXg = false;
    bool stateKnown = false;
    bool needsInit = false;
};

#endif // RESULTS_H
