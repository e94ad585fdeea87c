// A unit's decision over every combination of facts and request: what must
// always hold is checked for each, then the cases that matter by name.

#include "lostclaims.h"
#include "restorecheck.h"
#include "unitdecision.h"
#include "unitjob.h"

#include <QtTest>

#include <functional>

using namespace Production;

// Drives decide() over every consistent pairing of UnitFacts and UnitAsk and checks each decision
// against brokenRule, then pins named cases, the restore decision, the verdicts of a check or
// read, lost-claim ends and each end's next-step text. everyCombination builds the pairings: 128
// request bit patterns, then the given record and store views, with every mix a real store and
// unit could not show together dropped. Each pairing is visited once before the read and again for
// every device fact pattern. All the functions tested are called directly, with no device or
// store. The metatype declarations let UnitFacts and UnitAsk travel through QTest data columns in
// namedCases_data.
Q_DECLARE_METATYPE(UnitFacts)
Q_DECLARE_METATYPE(UnitAsk)

namespace
{

// The record states that allViews and restoreRules walk; a state added to RecordState reaches
// those loops only once it is listed here.
const RecordState states[] = {RecordState::Available, RecordState::Claimed, RecordState::Installed,
                              RecordState::Uncertain, RecordState::Retired};

// Every store view: unknown, or each state bound to this unit or another.
QVector<StoreView> allViews()
{
    // The default StoreView stands for the unknown view, so the list holds 1 + 5 states × 2
    // bindings = 11 views.
    QVector<StoreView> views{StoreView()};
    for (RecordState state : states)
        for (bool other : {false, true}) {
            StoreView v;
            v.known = true;
            v.state = state;
            v.otherUnit = other;
            views << v;
        }
    return views;
}

// True for the four claim actions and for a write with no store; Recover, AlreadyInstalled,
// SkipDone, ReadUnit and Refuse do not count as writes in the rules below.
bool writes(UnitAction a)
{
    return a == UnitAction::Reinstall || a == UnitAction::ClaimGiven ||
           a == UnitAction::ClaimHeld || a == UnitAction::ClaimNext ||
           a == UnitAction::WriteWithoutStore;
}

// Differs from writes only by leaving out WriteWithoutStore; brokenRule requires d.claims to equal
// this whenever the run is not dry.
bool claimAction(UnitAction a)
{
    return a == UnitAction::Reinstall || a == UnitAction::ClaimGiven ||
           a == UnitAction::ClaimHeld || a == UnitAction::ClaimNext;
}

// An unknown view never counts here, whatever its state and otherUnit fields hold.
bool installedForOther(const StoreView &v)
{
    return v.known && v.state == RecordState::Installed && v.otherUnit;
}

// Two unknown views match whatever their state and otherUnit hold, since those fields carry
// nothing while known is false; two known views must agree on both.
bool sameView(const StoreView &a, const StoreView &b)
{
    return a.known == b.known && (!a.known || (a.state == b.state && a.otherUnit == b.otherUnit));
}

// Calls visit with every consistent pair of facts and request: facts a real
// unit and store can show together (a record's view is one, whichever role
// it plays; the device's facts exist only once it is read).
void everyCombination(const std::function<void(const UnitFacts &, const UnitAsk &)> &visit)
{
    const QVector<StoreView> views = allViews();
    // The serial's record is either unknown or known as Claimed, Installed or Uncertain, never
    // Available or Retired, and otherUnit stays at its default.
    QVector<StoreView> serialViews{StoreView()};
    for (RecordState s : {RecordState::Claimed, RecordState::Installed, RecordState::Uncertain}) {
        StoreView v;
        v.known = true;
        v.state = s;
        serialViews << v; // the serial's record is bound to this unit by definition
    }
    // Seven request flags, one bit each, so 0 to 127 covers every mix; for example askBits 37 = 1
    // + 4 + 32 asks for a store, a dry run and init.
    for (int askBits = 0; askBits < 128; ++askBits) {
        UnitAsk ask;
        ask.store = askBits & 1;
        ask.serial = askBits & 2;
        ask.dryRun = askBits & 4;
        ask.force = askBits & 8;
        ask.replace = askBits & 16;
        ask.init = askBits & 32;
        ask.skipDone = askBits & 64;
        for (GivenRecord given : {GivenRecord::Pool, GivenRecord::Valid, GivenRecord::Unusable})
            for (const StoreView &givenView : views) {
                // A given record gets a known store view only when it is Valid and a store is
                // used; in every other case only the unknown view is paired with it.
                if (givenView.known && (given != GivenRecord::Valid || !ask.store))
                    continue;
                for (const StoreView &serialView : serialViews) {
                    // The serial's record is looked up only when both a serial and a store are
                    // asked for.
                    if (serialView.known && (!ask.serial || !ask.store))
                        continue;
                    for (bool serialIsGiven : {false, true}) {
                        // The serial's record can be the given one only if it is known, the given
                        // record is Valid and both show the same view, since one record has one
                        // view.
                        if (serialIsGiven && (!serialView.known || given != GivenRecord::Valid ||
                                              !sameView(serialView, givenView)))
                            continue;
                        UnitFacts f;
                        f.given = given;
                        f.givenInStore = givenView;
                        f.serialsRecord = serialView;
                        f.serialsRecordIsGiven = serialIsGiven;
                        visit(f, ask); // before the read
                        // The device facts exist from here on; the request and the store views
                        // chosen above stay fixed for all 16 device patterns.
                        f.unitRead = true;
                        for (int deviceBits = 0; deviceBits < 16; ++deviceBits) {
                            // The first bit is inverted, so deviceBits 0 means the given record
                            // fits and the unit holds nothing.
                            f.givenFitsUnit = !(deviceBits & 1);
                            f.holdsRecord = deviceBits & 2;
                            f.heldWhole = deviceBits & 4;
                            f.heldIsGiven = deviceBits & 8;
                            // Only a Valid given record can fail to fit; Pool and Unusable are
                            // visited with givenFitsUnit true alone.
                            if (!f.givenFitsUnit && given != GivenRecord::Valid)
                                continue;
                            // Whole and is-given describe a held record, so either one requires
                            // holdsRecord.
                            if (!f.holdsRecord && (f.heldWhole || f.heldIsGiven))
                                continue;
                            // The held record can be the given one only if the given record is
                            // Valid and fits the unit.
                            if (f.heldIsGiven && (given != GivenRecord::Valid || !f.givenFitsUnit))
                                continue;
                            for (const StoreView &heldView : views) {
                                // A held record has a known view only when the unit holds one and
                                // a store is used.
                                if (heldView.known && (!f.holdsRecord || !ask.store))
                                    continue;
                                // A held record that is the given one must show the given record's
                                // view.
                                if (f.heldIsGiven && !sameView(heldView, givenView))
                                    continue;
                                for (bool heldIsSerials : {false, true}) {
                                    // The held record is the serial's only if both exist, share a
                                    // view and agree on being the given one; held-is-given with
                                    // serial's-not-given would make one record two.
                                    if (heldIsSerials && (!f.holdsRecord || !serialView.known ||
                                                          !sameView(heldView, serialView) ||
                                                          (f.heldIsGiven != serialIsGiven)))
                                        continue;
                                    f.heldInStore = heldView;
                                    f.heldIsSerialsRecord = heldIsSerials;
                                    visit(f, ask);
                                }
                            }
                        }
                    }
                }
            }
    }
}

// What must hold for every decision; empty when it does, else the rule broken.
QString brokenRule(const UnitFacts &f, const UnitAsk &ask, const UnitDecision &d)
{
    // Rules are checked in order and the first one broken is returned, so a decision that breaks
    // several reports only the earliest.
    if ((d.action == UnitAction::Refuse) != (d.refusal != Refusal::None))
        return QStringLiteral("a refusal, and only a refusal, names its reason");
    if (d.action == UnitAction::Refuse && unitEndPasses(d.end))
        return QStringLiteral("a refused unit does not pass");
    // A claim action in a dry run claims nothing, and no other action ever claims.
    if (d.claims != (claimAction(d.action) && !ask.dryRun))
        return QStringLiteral("a claim exactly where a store record is written for real");
    if (ask.dryRun && d.claims)
        return QStringLiteral("a dry run never claims");
    // Recover in a dry run must end as DryRun, not as a recovered record.
    if (ask.dryRun && d.action == UnitAction::Recover && d.end != UnitEnd::DryRun)
        return QStringLiteral("a dry run does not mark a record installed");
    if (!ask.store && d.action != UnitAction::WriteWithoutStore && d.action != UnitAction::Refuse)
        return QStringLiteral("without a store only a write or a refusal");
    if (ask.store && d.action == UnitAction::WriteWithoutStore)
        return QStringLiteral("with a store every write goes through it");
    // Without a store this rule does not apply, so WriteWithoutStore may come before the read, as
    // the named case without a store expects.
    if (!f.unitRead && ask.store && d.action != UnitAction::ReadUnit &&
        d.action != UnitAction::SkipDone)
        return QStringLiteral("with a store, nothing but skip-done before the unit is read");
    if (f.unitRead && d.action == UnitAction::ReadUnit)
        return QStringLiteral("a read unit is decided");
    // SkipDone needs the skip-done and serial flags and the serial's record known as installed,
    // and the given record must be the pool or that very record.
    if (d.action == UnitAction::SkipDone &&
        !(ask.skipDone && ask.serial && f.serialsRecord.known &&
          f.serialsRecord.state == RecordState::Installed &&
          (f.given == GivenRecord::Pool || f.serialsRecordIsGiven)))
        return QStringLiteral("skipped as done only with skip-done and the serial's record "
                              "installed");
    // An unusable given record allows only Refuse, ReadUnit or SkipDone, both before and after the
    // read.
    if (f.given == GivenRecord::Unusable && d.action != UnitAction::Refuse &&
        d.action != UnitAction::ReadUnit && d.action != UnitAction::SkipDone)
        return QStringLiteral("an unusable record is never written");
    // Before the read there are no device facts to judge, so a decision that got this far passes.
    if (!f.unitRead)
        return QString();

    // Once the unit is read.
    const bool writing = writes(d.action);
    // Checked only after the read, since givenFitsUnit is set only then.
    if (writing && f.given == GivenRecord::Valid && !f.givenFitsUnit)
        return QStringLiteral("a record of the other family is never written");
    // A held record that the store does not know and that is not the given one is written over
    // only with replace.
    if (writing && f.holdsRecord && !f.heldInStore.known && !f.heldIsGiven && !ask.replace)
        return QStringLiteral("a valid record the store does not know is never overwritten "
                              "without replace");
    // With a Valid given record, any other record held needs replace too, whether the store knows
    // it or not.
    if (writing && f.holdsRecord && f.given == GivenRecord::Valid && !f.heldIsGiven && !ask.replace)
        return QStringLiteral("another record in the unit is never overwritten without replace");
    if (writing && f.holdsRecord && f.heldInStore.known &&
        f.heldInStore.state == RecordState::Retired)
        return QStringLiteral("a unit holding a retired record is not written");
    // This rule does not depend on writing: with a serial, a held record bound to another unit in
    // any state but Available allows only Refuse or SkipDone.
    if (ask.serial && f.holdsRecord && f.heldInStore.otherUnit &&
        f.heldInStore.state != RecordState::Available && d.action != UnitAction::Refuse &&
        d.action != UnitAction::SkipDone)
        return QStringLiteral("a unit holding another serial's record is refused (or left "
                              "untouched as done)");
    // The record written, as the store shows it.
    StoreView written;
    // written stays a default view for the other actions; installedForOther is false for it, and
    // the in-use check below applies only to ClaimGiven and ClaimHeld.
    if (d.action == UnitAction::ClaimGiven)
        written = f.givenInStore;
    else if (d.action == UnitAction::ClaimHeld)
        written = f.heldInStore;
    else if (d.action == UnitAction::Reinstall)
        written = f.serialsRecord;
    // Writing the record a unit holds into that unit again puts it in no
    // second unit; any other record installed elsewhere only given and forced.
    if (installedForOther(written) && d.action != UnitAction::ClaimHeld &&
        !(ask.force && d.action == UnitAction::ClaimGiven))
        return QStringLiteral("a record installed for another unit is never written into this "
                              "one (but a given one with force)");
    // inUse() is judged on the record's store view; ClaimNext is not held to this rule.
    if ((d.action == UnitAction::ClaimGiven || d.action == UnitAction::ClaimHeld) &&
        written.inUse() && !ask.force)
        return QStringLiteral("a record in use is written only with force");
    // Reinstall takes the serial's record only, and only while the store shows it installed.
    if (d.action == UnitAction::Reinstall &&
        !(ask.serial && f.serialsRecord.known && f.serialsRecord.state == RecordState::Installed))
        return QStringLiteral("only a serial's own installed record is reinstalled");
    // AlreadyInstalled requires the held record whole and known as installed; unlike the rule for
    // an installed record bound to another unit, it does not ask which unit it is bound to.
    if (d.action == UnitAction::AlreadyInstalled &&
        !(f.holdsRecord && f.heldWhole && f.heldInStore.state == RecordState::Installed &&
          f.heldInStore.known))
        return QStringLiteral("already installed only when the unit holds an installed record "
                              "whole");
    // Recover requires the held record whole and known as Claimed or Uncertain; a record held in
    // part is refused, as the named case shows.
    if (d.action == UnitAction::Recover && !(f.holdsRecord && f.heldWhole && f.heldInStore.known &&
                                             (f.heldInStore.state == RecordState::Claimed ||
                                              f.heldInStore.state == RecordState::Uncertain)))
        return QStringLiteral("recovered only when the unit holds its claimed or uncertain "
                              "record whole");
    // For example, ClaimNext over a record the store does not know, with replace asked, may set
    // replaces; without a held record it never may.
    if (d.replaces && !(f.holdsRecord && ask.replace))
        return QStringLiteral("a write replaces another record only when asked to");
    return QString();
}

} // namespace

// Qt Test runs the slots in the order they are declared; each calls the decision functions
// directly and checks their results.
class TestUnitDecision : public QObject
{
    Q_OBJECT

private slots:
    void everyCombinationKeepsTheRules();
    void everyFailureSaysWhatNext();
    void namedCases_data();
    void namedCases();
    void restoreRules();
    void lookEnds_data();
    void lookEnds();
    void lostClaimEnds();
};

void TestUnitDecision::everyCombinationKeepsTheRules()
{
    // At most five broken rules are kept, each with the facts that broke it, so a failing run
    // stays readable.
    QStringList broken;
    QSet<int> actionsSeen;
    everyCombination([&](const UnitFacts &f, const UnitAsk &ask) {
        const UnitDecision d = decide(f, ask);
        // Counting distinct actions against int(UnitAction::Refuse) + 1 means every action only
        // while Refuse stays the highest action value.
        actionsSeen.insert(int(d.action));
        const QString rule = brokenRule(f, ask, d);
        if (!rule.isEmpty() && broken.size() < 5)
            broken << QStringLiteral("%1 (action %2, given %3, held %4 known %5 state %6)")
                          .arg(rule)
                          .arg(int(d.action))
                          .arg(int(f.given))
                          .arg(f.holdsRecord)
                          .arg(f.heldInStore.known)
                          .arg(int(f.heldInStore.state));
    });
    QVERIFY2(broken.isEmpty(), qPrintable(broken.join(QStringLiteral("\n"))));
    // The walk reaches every action: a rule no combination can test is no rule.
    QCOMPARE(actionsSeen.size(), int(UnitAction::Refuse) + 1);
}

// Every end in the table: a unit that fails tells the operator what to do
// with it, except where nothing is to be done (a dry run, a check, an answer
// of no); a unit that passes asks nothing.
void TestUnitDecision::everyFailureSaysWhatNext()
{
    // The ends are walked as integers from NotRun to Internal, so an end outside that range is
    // never checked.
    for (int i = int(UnitEnd::NotRun); i <= int(UnitEnd::Internal); ++i) {
        const auto end = UnitEnd(i);
        // The quiet ends are those that pass, plus DryRun, Checked and AnsweredNo; unitEndNextStep
        // must be empty for exactly these.
        const bool quiet = unitEndPasses(end) || end == UnitEnd::DryRun ||
                           end == UnitEnd::Checked || end == UnitEnd::AnsweredNo;
        QVERIFY2(unitEndNextStep(end).isEmpty() == quiet,
                 qPrintable(QStringLiteral("%1: %2").arg(unitEndWord(end)).arg(i)));
    }
}

void TestUnitDecision::namedCases_data()
{
    // Actions and ends are stored as ints; several rows copy an earlier row's facts and change one
    // field, so each row shows which single fact moves the decision.
    QTest::addColumn<UnitFacts>("facts");
    QTest::addColumn<UnitAsk>("ask");
    QTest::addColumn<int>("action");
    QTest::addColumn<int>("end");

    // pool is a default UnitAsk, so its rows rely on a store being used by default; the no-store
    // rows set store to false themselves.
    UnitAsk pool;
    UnitAsk serial;
    serial.serial = true;
    UnitFacts blank;
    // Read, with every other fact at its default: the unit holds nothing and the given record is
    // the pool's.
    blank.unitRead = true;
    StoreView installedHere;
    installedHere.known = true;
    installedHere.state = RecordState::Installed;
    StoreView installedThere = installedHere;
    installedThere.otherUnit = true;
    StoreView claimedHere = installedHere;
    claimedHere.state = RecordState::Claimed;
    StoreView available;
    available.known = true;

    QTest::newRow("blank unit from the pool")
        << blank << pool << int(UnitAction::ClaimNext) << int(UnitEnd::Written);
    UnitAsk dry = pool;
    dry.dryRun = true;
    QTest::newRow("dry run from the pool")
        << blank << dry << int(UnitAction::ClaimNext) << int(UnitEnd::DryRun);

    // A cleared unit in rework gets its own record back: no pool record.
    UnitFacts cleared = blank;
    // The unit holds nothing while the serial's record is installed here, so that record goes back
    // in and no pool record is taken.
    cleared.serialsRecord = installedHere;
    QTest::newRow("cleared unit in rework")
        << cleared << serial << int(UnitAction::Reinstall) << int(UnitEnd::Written);
    UnitFacts partial = cleared;
    // The serial's own record is held but not whole, so it is written again, not taken as
    // installed.
    partial.holdsRecord = true;
    partial.heldInStore = installedHere;
    partial.heldIsSerialsRecord = true;
    QTest::newRow("own record in part")
        << partial << serial << int(UnitAction::Reinstall) << int(UnitEnd::Written);
    UnitFacts whole = partial;
    whole.heldWhole = true;
    QTest::newRow("own record whole")
        << whole << serial << int(UnitAction::AlreadyInstalled) << int(UnitEnd::AlreadyInstalled);
    UnitAsk skip = serial;
    skip.skipDone = true;
    UnitFacts unread = cleared;
    // Not yet read, with skip-done and the serial's record installed while the given record is the
    // pool's: SkipDone comes before any read.
    unread.unitRead = false;
    QTest::newRow("skip-done before the read")
        << unread << skip << int(UnitAction::SkipDone) << int(UnitEnd::SkippedDone);
    QTest::newRow("no skip without skip-done")
        << unread << serial << int(UnitAction::ReadUnit) << int(UnitEnd::NotRun);

    // Held whole and installed for another unit: whole does not matter, a serial's run refuses.
    UnitFacts stray = blank;
    stray.holdsRecord = true;
    stray.heldWhole = true;
    stray.heldInStore = installedThere;
    QTest::newRow("holds another serial's record")
        << stray << serial << int(UnitAction::Refuse) << int(UnitEnd::InstalledForOther);
    UnitFacts unknown = blank;
    // Held, with the default heldInStore, which is a record the store does not know: refused, then
    // overwritten once replace is asked.
    unknown.holdsRecord = true;
    QTest::newRow("holds a record the store does not know")
        << unknown << pool << int(UnitAction::Refuse) << int(UnitEnd::HoldsOtherRecord);
    UnitAsk replace = pool;
    replace.replace = true;
    QTest::newRow("replace a record the store does not know")
        << unknown << replace << int(UnitAction::ClaimNext) << int(UnitEnd::Written);
    UnitFacts left = blank;
    left.holdsRecord = true;
    left.heldWhole = true;
    // Claimed here and held whole: recovered, or ended as DryRun in a dry run; held in part, the
    // store refuses it.
    left.heldInStore = claimedHere;
    QTest::newRow("own claim left whole")
        << left << pool << int(UnitAction::Recover) << int(UnitEnd::Recovered);
    QTest::newRow("own claim left whole, dry run")
        << left << dry << int(UnitAction::Recover) << int(UnitEnd::DryRun);
    left.heldWhole = false;
    QTest::newRow("own claim left in part")
        << left << pool << int(UnitAction::Refuse) << int(UnitEnd::StoreRefused);
    UnitFacts availableHeld = blank;
    availableHeld.holdsRecord = true;
    // The held record is available in the store, so it is claimed where it lies instead of a pool
    // record.
    availableHeld.heldInStore = available;
    QTest::newRow("holds an available record")
        << availableHeld << pool << int(UnitAction::ClaimHeld) << int(UnitEnd::Written);

    UnitFacts given = blank;
    given.given = GivenRecord::Valid;
    // Installed for another unit: refused plainly, written with force, and refused even with force
    // once it is of the other family.
    given.givenInStore = installedThere;
    QTest::newRow("given record installed elsewhere")
        << given << pool << int(UnitAction::Refuse) << int(UnitEnd::StoreRefused);
    UnitAsk force = pool;
    force.force = true;
    QTest::newRow("given record installed elsewhere, forced")
        << given << force << int(UnitAction::ClaimGiven) << int(UnitEnd::Written);
    given.givenFitsUnit = false;
    QTest::newRow("given record of the other family")
        << given << force << int(UnitAction::Refuse) << int(UnitEnd::WrongFamily);

    UnitAsk noStore;
    // No store: before the read the write goes ahead; once the unit shows another record, or the
    // record is unusable, it is refused.
    noStore.store = false;
    UnitFacts file;
    file.given = GivenRecord::Valid;
    QTest::newRow("without a store, before the read")
        << file << noStore << int(UnitAction::WriteWithoutStore) << int(UnitEnd::Written);
    file.unitRead = true;
    file.holdsRecord = true;
    QTest::newRow("without a store, another record held")
        << file << noStore << int(UnitAction::Refuse) << int(UnitEnd::HoldsOtherRecord);
    file.given = GivenRecord::Unusable;
    QTest::newRow("without a store, no record")
        << file << noStore << int(UnitAction::Refuse) << int(UnitEnd::RecordUnusable);
}

void TestUnitDecision::namedCases()
{
    QFETCH(UnitFacts, facts);
    QFETCH(UnitAsk, ask);
    QFETCH(int, action);
    QFETCH(int, end);
    const UnitDecision d = decide(facts, ask);
    QCOMPARE(int(d.action), action);
    QCOMPARE(int(d.end), end);
    // takesPoolRecord must be true for exactly the rows that expect ClaimNext.
    QCOMPARE(takesPoolRecord(d), action == int(UnitAction::ClaimNext));
}

// A restore puts a record of the store into a unit only with a claim for it.
void TestUnitDecision::restoreRules()
{
    QSet<int> seen;
    // Four flags in bits 1, 2, 4 and 8, times five states, give 80 restores; each rule below is an
    // implication checked on that row.
    for (int bits = 0; bits < 16; ++bits)
        for (RecordState state : states) {
            RestoreFacts f;
            f.storeRecord = bits & 1;
            f.boundHere = bits & 2;
            f.unitHoldsIt = bits & 4;
            f.state = state;
            const bool force = bits & 8;
            const RestoreDecision d = decideRestore(f, force);
            seen.insert(int(d.action));
            const QString row = QStringLiteral("bits %1 state %2").arg(bits).arg(int(state));
            // Without a store record, a restore always writes plainly.
            if (!f.storeRecord)
                QVERIFY2(d.action == RestoreAction::Write, qPrintable(row));
            // Written unclaimed only where the record already is.
            if (d.action == RestoreAction::Write && f.storeRecord)
                QVERIFY2(f.unitHoldsIt && state != RecordState::Available, qPrintable(row));
            // A refusal happens only without force, and forced is set only on a forced Claim.
            if (d.action == RestoreAction::Refuse)
                QVERIFY2(!force, qPrintable(row));
            if (d.forced)
                QVERIFY2(force && d.action == RestoreAction::Claim, qPrintable(row));
            // Reinstall only for a record installed, bound here and not held by the unit.
            if (d.action == RestoreAction::Reinstall)
                QVERIFY2(state == RecordState::Installed && f.boundHere && !f.unitHoldsIt,
                         qPrintable(row));
            // The other way round: a store record the unit does not hold, not Available, unforced
            // and not an installed record bound here, must be refused; for example bits 1 with
            // state Claimed.
            if (f.storeRecord && !f.unitHoldsIt && state != RecordState::Available && !force &&
                !(state == RecordState::Installed && f.boundHere))
                QVERIFY2(d.action == RestoreAction::Refuse, qPrintable(row));
        }
    // Refuse is taken as the highest RestoreAction, so this count means every action was seen.
    QCOMPARE(seen.size(), int(RestoreAction::Refuse) + 1);
}

void TestUnitDecision::lookEnds_data()
{
    // Each row sets several findings, so its expected end shows which one wins: 31 sets all five
    // and ends Interrupted, 30 = 2 + 4 + 8 + 16 ends on the record, 20 = 4 + 16 ends on silence
    // rather than the family, 24 = 8 + 16 ends on the short read.
    QTest::addColumn<int>(
        "bits"); // what went wrong: 1 stop, 2 record, 4 silence, 8 short read, 16 family
    QTest::addColumn<int>("end");
    QTest::addColumn<QString>("error");
    // The 300 ms in this text is the reply wait that lookEnds passes to lookVerdict.
    const QString silence = QStringLiteral("no reply after 300 ms");
    QTest::newRow("all well") << 0 << int(UnitEnd::Checked) << QString();
    QTest::newRow("stopped, whatever else") << 31 << int(UnitEnd::Interrupted) << QString();
    QTest::newRow("record first") << 30 << int(UnitEnd::RecordUnusable)
                                  << QStringLiteral("x.mpcx is not a regular file");
    QTest::newRow("silence before the family") << 20 << int(UnitEnd::Unreachable) << silence;
    QTest::newRow("a short read") << 24 << int(UnitEnd::Unreachable)
                                  << QStringLiteral("could not read the EEPROM: ") + silence;
    QTest::newRow("family") << 16 << int(UnitEnd::WrongFamily)
                            << QStringLiteral("the record is for an XG device, the device is a "
                                              "100/1000M device");
}

// A check or a read: which of its findings ends it, in which words.
void TestUnitDecision::lookEnds()
{
    QFETCH(int, bits);
    QFETCH(int, end);
    QFETCH(QString, error);
    LookFacts f;
    f.interrupted = bits & 1;
    f.recordUsable = !(bits & 2);
    f.recordProblem = QStringLiteral("x.mpcx is not a regular file");
    f.reached = !(bits & 4);
    f.eepromRead = !(bits & 8);
    f.familyMatches = !(bits & 16);
    // Every row judges an XG record, which is what the family row's message names.
    f.recordIsXg = true;
    const UnitVerdict v = lookVerdict(f, 300);
    QCOMPARE(int(v.end), end);
    QCOMPARE(v.error, error);
    // Only the all-well row, bits 0, may map to ExitDone.
    QCOMPARE(unitEndExitCode(v.end) == ExitDone, bits == 0);
}

// A claim found open after the store came back: never installed without a
// verified write under it, never back in the pool after a write may have
// reached the unit.
void TestUnitDecision::lostClaimEnds()
{
    // Three flags, eight rows: Installed needs all three, Failed comes exactly when the claim was
    // not the last unit's or nothing was sent; for example last unit's and sent but not verified
    // is neither.
    for (int bits = 0; bits < 8; ++bits) {
        const bool lastUnits = bits & 1;
        const bool sent = bits & 2;
        const bool verified = bits & 4;
        const ClaimEnd end = lostClaimEnd(lastUnits, sent, verified);
        const QByteArray row = QByteArray("last unit's ") + (lastUnits ? "yes" : "no") + ", sent " +
                               (sent ? "yes" : "no") + ", verified " + (verified ? "yes" : "no");
        QVERIFY2((end == ClaimEnd::Installed) == (lastUnits && sent && verified), row);
        QVERIFY2((end == ClaimEnd::Failed) == (!lastUnits || !sent), row);
    }
}

QTEST_GUILESS_MAIN(TestUnitDecision)
#include "tst_unitdecision.moc"
