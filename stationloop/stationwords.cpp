// The station's own words: its rules for serials and names, and a unit's
// result as its front ends show it.

#include "stationwords.h"
#include "station.h"

#include "devicelink.h"
#include "fixturelock.h"
#include "identify.h"
#include "recordstore.h"
#include "stationview.h"
#include "target.h"
#include "unitjob.h"

#include <QRegularExpression>
#include <QSysInfo>

namespace Production
{

// Only a probe that clears commError counts as an answer; when it fails, the link tells a port
// that refused the connection (Gone) from a reply that never came (Silent).
Presence unitPresence(QVoAmo &poller, const Target &target, Operator &op)
{
    DeviceLink link(poller, target, op);
    bool commError = true;
    probeDeviceType(link, false, commError);
    if (!commError)
        return Presence::Answers;
    return link.portUnreachable() ? Presence::Gone : Presence::Silent;
}

QString familyTitle(const QString &family)
{
    // Any family other than "xg", an empty one included, is titled Gigabit.
    return family == QLatin1String("xg") ? QStringLiteral("XG") : QStringLiteral("Gigabit");
}

QString unitRunName(const QDate &day, const QUuid &id)
{
    // Id128 writes the id as 32 hex digits without braces or hyphens, so left(6) takes exactly six
    // hex digits; the day is written without separators.
    return QStringLiteral("unit-%1-%2")
        .arg(day.toString(QStringLiteral("yyyyMMdd")), id.toString(QUuid::Id128).left(6));
}

QString unitNameOf(const QString &runName, int number)
{
    // The number is not padded: the tenth unit ends in "-10".
    return QStringLiteral("%1-%2").arg(runName).arg(number);
}

// A unit's end in a few words, for a result field read from a distance;
// the job's own error stays the full account.
QString shortReason(const UnitJobResult &job, const QString &family, const QString &product,
                    const QString &productFamily)
{
    // Ends that have no words of their own break out of the switch and fall to "internal error"
    // below.
    switch (job.end) {
    case UnitEnd::Written:
    case UnitEnd::Recovered:
        return QStringLiteral("installed");
    case UnitEnd::AlreadyInstalled:
    case UnitEnd::SkippedDone:
        return QStringLiteral("already installed");
    case UnitEnd::NoneLeft:
        // With a product set, a unit of another family is a mismatch rather than an empty pool:
        // family "gigabit" and product P of family "xg" give "Gigabit unit, but P is XG".
        if (!product.isEmpty() && !family.isEmpty() && family != productFamily)
            return QStringLiteral("%1 unit, but %2 is %3")
                .arg(familyTitle(family), product, familyTitle(productFamily));
        // Names the product when one is set, else the family's title: "no XG record left".
        return QStringLiteral("no %1 record left")
            .arg(product.isEmpty() ? familyTitle(family) : product);
    case UnitEnd::Unreachable:
        // deviceKnown separates a unit that answered earlier in the job from one that never
        // answered.
        return job.deviceKnown ? QStringLiteral("unit stopped answering")
                               : QStringLiteral("unit does not answer");
    case UnitEnd::VerifyFailed:
        return QStringLiteral("read-back differs or went unanswered");
    case UnitEnd::WrongFamily:
        return QStringLiteral("unit of the wrong family");
    case UnitEnd::HoldsOtherRecord:
        return QStringLiteral("unit holds another record");
    case UnitEnd::InstalledForOther:
        return QStringLiteral("its record belongs to another unit");
    case UnitEnd::DeviceRefused:
        return QStringLiteral("unit refused the write");
    case UnitEnd::LeftWritable:
        // What went wrong first; the enable left on follows from it.
        switch (job.operation.outcome) {
        case Outcome::Unreachable:
            return QStringLiteral("unit stopped answering; write enable on");
        case Outcome::Refused:
            // An enable that was taken, then neither a write nor the
            // disable answered: the unit is gone rather than refusing.
            if (!job.operation.enableRefused && job.operation.eepromWriteSent &&
                job.operation.disableFailed)
                return QStringLiteral("unit stopped answering; write enable on");
            return QStringLiteral("unit refused the write; write enable on");
        case Outcome::VerifyFailed:
            return QStringLiteral("read-back differs; write enable on");
        // Any other outcome gets only the enable left on, with no cause.
        default:
            return QStringLiteral("write enable left on");
        }
    case UnitEnd::Interrupted:
        return QStringLiteral("stopped during the write");
    case UnitEnd::RecordUnusable:
        return QStringLiteral("record cannot be used");
    case UnitEnd::Checked:
        return QStringLiteral("checked");
    case UnitEnd::OutputFailed:
        return QStringLiteral("file cannot be written");
    case UnitEnd::StoreRefused:
    case UnitEnd::ClaimReleased:
        return QStringLiteral("refused by the store");
    case UnitEnd::StoreFailed:
    case UnitEnd::NotRecorded:
        return QStringLiteral("store cannot be used");
    case UnitEnd::FixtureHeld:
        return QStringLiteral("fixture held by another station");
    case UnitEnd::BadTarget:
        return QStringLiteral("bad device address");
    case UnitEnd::NotRun:
    case UnitEnd::DryRun:
    // These ends get the generic words after the switch.
    case UnitEnd::AnsweredNo:
    case UnitEnd::Internal:
        break;
    }
    return QStringLiteral("internal error");
}

QString serialPatternProblem(const QString &pattern)
{
    const QRegularExpression expression(pattern);
    if (expression.isValid())
        return QString();
    // patternErrorOffset counts from 0, so 1 is added to count characters as a person does: offset
    // 3 reads "at character 4".
    return QStringLiteral("the serial pattern %1 is no regular expression: %2 at character %3")
        .arg(pattern, expression.errorString())
        .arg(expression.patternErrorOffset() + 1);
}

QString defaultStationName(const QString &address, int port)
{
    const Target fixture = Target::fromTexts(address, QString::number(port));
    // An address that does not parse still names the station by its raw text and port, so a name
    // is always formed.
    const QString where = fixture.address.isNull() ? QStringLiteral("%1:%2").arg(address).arg(port)
                                                   : fixtureKey(fixture);
    return QSysInfo::machineHostName() + QLatin1Char('/') + where;
}

QString serialProblem(const QString &serial, const QString &pattern)
{
    // Checked in this order: empty, then length, then pattern; a 200-character serial gets the
    // length reason whatever the pattern says.
    if (serial.isEmpty())
        return QStringLiteral("a serial is required: scan the unit's serial");
    if (serial.size() > MaxSerialLength)
        return QStringLiteral("a serial has at most %1 characters; this one has %2: scan it again")
            .arg(MaxSerialLength)
            .arg(serial.size());
    // Without a pattern, any serial of 1 to MaxSerialLength characters is taken.
    if (pattern.isEmpty())
        return QString();
    // anchoredPattern makes the match cover the whole serial: pattern SN-[0-9]+ refuses "XSN-12"
    // and "SN-12X".
    const QRegularExpression whole(QRegularExpression::anchoredPattern(pattern));
    if (whole.match(serial).hasMatch())
        return QString();
    return QStringLiteral("%1 does not match %2").arg(serial, pattern);
}

void takeJob(const UnitJobResult &job, const QString &product, const QString &productFamily,
             UnitResult &r)
{
    // The family is set only when the unit was identified; otherwise r keeps the family it had.
    if (job.deviceKnown)
        r.family = familyOf(job.deviceIsXg);
    r.product = job.record.product;
    r.sha256 = job.record.sha256;
    r.recordState = job.recordState;
    r.exitCode = job.exitCode();
    r.result = job.word();
    r.pass = job.passes();
    // alreadyInstalled needs both a pass and a skipped write; a skipped job that fails is not
    // already installed.
    r.alreadyInstalled = r.pass && job.skipped;
    // The job's error is replaced for an already installed unit, whose job error need not be
    // empty.
    r.reason = r.alreadyInstalled ? QStringLiteral("already installed") : job.error;
    r.shortReason = shortReason(job, r.family, product, productFamily);
    // nextStep is set only for a FAIL and cleared for a PASS.
    r.nextStep = r.pass ? QString() : unitEndNextStep(job.end);
    r.writeEnableLeftOn = job.operation.writeEnableLeftOn;
    r.verified = job.operation.verified;
    r.initialized = job.operation.initialized;
    r.bytesWritten = job.operation.bytesWritten;
    r.transactions = job.transactions;
    r.eepromBefore = job.operation.eepromBefore;
    r.eepromAfter = job.operation.eepromAfter;
}

int availableOf(const StoreStatus &status, const QString &family, const QString &product)
{
    // Without a product, the family's total; value() gives 0 for a family absent from the map.
    if (product.isEmpty())
        return status.available.value(family);
    // With a product, the available rows of that family and product are summed; a product of
    // another family yields 0.
    int count = 0;
    for (const StateCount &c : status.counts)
        if (c.family == family && c.product == product && c.state == RecordState::Available)
            count += c.count;
    return count;
}

QString unknownProductProblem(RecordStore &store, const QString &product, QString *family)
{
    const ProductCounts known = productCounts(store);
    // A store that cannot be read answers with its own error; family is then left untouched.
    if (!known.ok())
        return known.error;
    QStringList names;
    for (const ProductCount &p : known.products) {
        // The first exact match ends the search; the names gathered so far are used only when no
        // product matches.
        if (p.product == product) {
            *family = p.family;
            return QString();
        }
        names << p.product;
    }
    // An empty store and a store of other products get different words, so an empty pool is not
    // taken for a typing error.
    return names.isEmpty()
               ? QStringLiteral("no product %1 in the store: it holds no records").arg(product)
               : QStringLiteral("no product %1 in the store; it holds %2")
                     .arg(product, names.join(QStringLiteral(", ")));
}

bool takeStationHolds(FixtureLock &fixture, RecordStore &store, const Target &target,
                      const QString &stationName, bool again, QString *why)
{
    // The first time the fixture is held from the target; taken again, only its hold in the store
    // is renewed and the local lock already held is kept.
    if (again ? !fixture.holdInStore(&store, stationName, why)
              : !fixture.hold(target, &store, stationName, why))
        return false;
    // The station's name is held beside the fixture, tied to the fixture's local lock.
    const HoldLookup named = store.takeHold(
        HoldKind::Station, stationName,
        QStringLiteral("station %1 on %2").arg(stationName, store.currentActor().host),
        fixture.localLock());
    if (named.ok())
        return true;
    *why = named.failure == StoreFailure::Refused
               ? QStringLiteral("the station name %1 is held by %2; name this station otherwise")
                     .arg(stationName, named.holder)
               : named.error;
    // A first attempt that fails lets the fixture go so that nothing stays held; taken again, the
    // local hold stays so that no other station slips in.
    if (!again)
        fixture.release();
    return false;
}

QString lowPoolText(int count, const QString &what)
{
    // The plural follows the count: 1 gives "only 1 XG record left", 0 and 3 give "records".
    return QStringLiteral("only %1 %2 record%3 left")
        .arg(count)
        .arg(what)
        .arg(count == 1 ? QString() : QStringLiteral("s"));
}

// last is a copy: only its end, error and record state change, and the record it names stays as
// the job left it.
UnitJobResult unsettledJob(UnitJobResult last)
{
    last.end = UnitEnd::NotRecorded;
    last.error = QStringLiteral("stopped while the store was unreachable; a record claimed for "
                                "this unit may be left claimed: look at the unit, and at "
                                "vorla-mpc pool status once the store is back");
    // Reported as claimed, since the claim may have been committed and nothing settled it.
    last.recordState = recordStateName(RecordState::Claimed);
    return last;
}

} // namespace Production
