// The export ledger: what counts as exported, how a file and its rows become
// final together whatever moment a run is killed at, what opening a damaged
// file does, units known by serial number wherever they answer, and the
// history a clerk asks for.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "marendo/base/files.hpp"
#include "marendo/core/ledger.hpp"
#include "support/test_paths.hpp"

namespace marendo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::TempDir;

// The tests pass this value wherever the ledger asks for the time, so the expected times are plain
// offsets in seconds: kNow - 3600 is one hour before it, and kNow * 2 serves as an upper bound
// beyond any stamp used here.
constexpr std::int64_t kNow = 1765929600;  // 2025-12-17 00:00:00 UTC

// The same arguments give an equal event, so a test can build an item again instead of keeping it.
// The raw time is not a readable date, just text unique to its key: event(gate, 7, kNow - 100)
// carries "t1765929500+07:00" and the digest 7 * 31 + 1765929500 = 1765929717. Employee and minor
// type do not enter this digest.
LedgerEvent event(UnitId unit, std::int64_t serial, std::int64_t time_key,
                  std::string employee = "1001", std::int64_t minor = 75) {
    LedgerEvent e;
    e.unit = unit;
    e.serial_no = serial;
    e.time_key = time_key;
    e.time_raw = "t" + std::to_string(time_key) + "+07:00";
    e.employee_no = std::move(employee);
    e.major = 5;
    e.minor = minor;
    e.digest = static_cast<std::uint64_t>(serial * 31 + time_key);
    return e;
}

// A fresh folder and ledger for each test. The members depend on their order: path needs dir,
// ledger needs path, and gate needs an open ledger. Destruction runs backwards, so the ledger is
// closed before its folder object goes away.
struct LedgerTest : ::testing::Test {
    TempDir dir;
    fs::path path = dir.path() / "history.db";
    std::unique_ptr<Ledger> ledger = Ledger::open(path, nullptr, kNow);
    // The id belongs to the serial number and is stored in the ledger file, so it stays valid when
    // a test closes the ledger and opens it again on the same path.
    UnitId gate = ledger->unit("DS-K1T671MF20230609V030200001ENG", kNow).id;

    // Stages `events` for a file `name`, writes it and commits it.
    FileId deliver(const std::vector<LedgerEvent>& events, const std::string& name = "a.txt",
                   RunKind kind = RunKind::since_last) {
        const RunId run = ledger->begin_run({kind, kNow, "", "", {"Gate"}});
        const fs::path file = dir.path() / name;
        const std::string bytes = "lines of " + name;
        // Staging gets the final bytes before the file exists. This is what lets a later opening
        // tell whether the file found under that name is the staged one or an older one.
        const FileId id = ledger->stage_file(run, file, bytes, events);
        // The write must lie between staging and committing. Committing first would leave rows
        // counted as exported without a file if the run ended there; staging last would leave a
        // file the ledger knows nothing of.
        write_file_atomic(file, bytes);
        ledger->commit_file(id);
        ledger->finish_run(run, "ok", kNow + 1);
        return id;
    }
};

TEST_F(LedgerTest, OpeningCreatesAWriteAheadLedgerAndReopensIt) {
    LedgerOpening opening;
    const fs::path other = dir.path() / "other" / "history.db";
    fs::create_directories(other.parent_path());
    auto fresh = Ledger::open(other, &opening, kNow);
    EXPECT_TRUE(opening.created);
    EXPECT_TRUE(opening.damage.empty());
    // SQLite keeps the "-wal" file beside the database while a connection is open and normally
    // removes it at the last close, so this check has to come before the reset.
    EXPECT_TRUE(fs::exists(fs::path(other.string() + "-wal")));
    const UnitId unit = fresh->unit("S1", kNow).id;
    fresh.reset();
    fresh = Ledger::open(other, &opening, kNow);
    // The same opening object still holds created = true from the first call, so this also shows
    // that open() fills it in anew.
    EXPECT_FALSE(opening.created);
    EXPECT_EQ(fresh->unit("S1", kNow).id, unit);
    EXPECT_EQ(ledger_path_for(dir.path() / "config.json"), dir.path() / "history.db");
    // An empty file (a copy cut at its start) is no ledger either.
    fresh.reset();
    // Removing a file that is not there is no error for fs::remove. The log has to be gone so that
    // nothing of the earlier ledger can be read back into the emptied file.
    fs::remove(fs::path(other.string() + "-wal"));
    // SQLite accepts a file of zero bytes as an empty database, so no damage is expected here: the
    // file counts as newly created and nothing is reported.
    testing::write_bytes(other, "");
    fresh = Ledger::open(other, &opening, kNow);
    EXPECT_TRUE(opening.created);
    EXPECT_TRUE(opening.damage.empty());
}

// Each kind of file that cannot be read as a ledger: kept aside under a dated
// name with its bytes, named with the reason in a Thai line, and a new ledger
// started in its place.
TEST(LedgerDamage, AnUnreadableFileIsKeptAsideAndANewLedgerStarted) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        const char* reason;
    };
    // The cases fail at different depths: the first has no SQLite header, the second is a sound
    // database without the ledger's tables, and the third has the right tables but ruined pages.
    // Each must lead to its own reason.
    const std::vector<Case> cases = {
        {"text that is no database",
         [](const fs::path& p) { testing::write_bytes(p, std::string(4096, 'x')); },
         "ไม่ใช่ไฟล์ฐานข้อมูล"},
        {"a database of another program",
         [](const fs::path& p) {
             // Built with the plain SQLite API, so the file is valid in itself and can be told
             // from a ledger by its contents alone.
             sqlite3* db = nullptr;
             sqlite3_open(path_to_utf8(p).c_str(), &db);
             sqlite3_exec(db, "CREATE TABLE notes(x TEXT); INSERT INTO notes VALUES ('hi')",
                          nullptr, nullptr, nullptr);
             sqlite3_close(db);
         },
         "ไม่ใช่ไฟล์ประวัติการส่งออกของ Marendo"},
        {"a ledger whose pages were overwritten",
         [](const fs::path& p) {
             {
                 // The inner block closes the ledger before its bytes are read. On the last close
                 // SQLite moves the write-ahead log into the main file; read earlier, the file
                 // could lack most of the rows.
                 auto ledger = Ledger::open(p, nullptr, kNow);
                 const UnitId unit = ledger->unit("S", kNow).id;
                 const RunId run = ledger->begin_run({RunKind::since_last, kNow, "", "", {}});
                 std::vector<LedgerEvent> many;
                 // The rows are there for their bulk: they make the file grow into the range that
                 // is overwritten below.
                 for (int i = 1; i <= 3000; ++i) many.push_back(event(unit, i, kNow + i));
                 const FileId file = ledger->stage_file(run, p.parent_path() / "f", "", many);
                 ledger->commit_file(file);
             }
             std::string bytes = testing::read_bytes(p);
             // Overwrites bytes 12288 up to 49151 at most. The first three blocks of 4096 bytes,
             // with the SQLite header, stay as they were, so the file still looks like a database
             // and the damage shows when its pages are checked.
             for (std::size_t i = 4096 * 3; i < bytes.size() && i < 4096 * 12; ++i)
                 bytes[i] = '\x5a';
             testing::write_bytes(p, bytes);
         },
         "ไฟล์เสียหาย"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path path = dir.path() / "history.db";
        c.make(path);
        // Taken before the opening, because afterwards the path holds the new ledger and the old
        // bytes lie under the kept name.
        const std::string before = testing::read_bytes(path);
        LedgerOpening opening;
        auto ledger = Ledger::open(path, &opening, kNow);
        EXPECT_TRUE(opening.created);
        EXPECT_THAT(opening.damage, HasSubstr(path_to_utf8(path)));
        EXPECT_THAT(opening.damage, HasSubstr(c.reason));
        EXPECT_EQ(opening.kept_as.parent_path(), dir.path());
        // rfind with position 0 can match at the very start alone, so this is a test for the
        // prefix. The rest of the name varies and is not compared.
        EXPECT_EQ(opening.kept_as.filename().string().rfind("history.db.bad-", 0), 0u);
        EXPECT_THAT(opening.damage, HasSubstr(opening.kept_as.filename().string()));
        // Compared inside EXPECT_TRUE so that a failure prints the short message and not two whole
        // binary files.
        EXPECT_TRUE(testing::read_bytes(opening.kept_as) == before) << "the kept file differs";
        // The new ledger works.
        const UnitId unit = ledger->unit("S", kNow).id;
        EXPECT_EQ(ledger->count_exported(unit, 0, kNow * 2), 0);
    }
}

TEST(LedgerDamage, ALedgerOfANewerProgramIsRefusedAndLeftAlone) {
    TempDir dir;
    const fs::path path = dir.path() / "history.db";
    // Creates a proper ledger and closes it at once, so that the version can be changed through a
    // separate connection.
    Ledger::open(path, nullptr, kNow).reset();
    sqlite3* db = nullptr;
    sqlite3_open(path_to_utf8(path).c_str(), &db);
    // Everything but the version number is left intact, so the refusal below can come from nothing
    // else.
    sqlite3_exec(db, "UPDATE schema_version SET version = 99", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    try {
        Ledger::open(path, nullptr, kNow);
        // Reached when open() returns normally. An exception of another type passes the catch
        // below and fails the test as well.
        ADD_FAILURE() << "opened a ledger of a newer program";
    } catch (const LedgerError& error) {
        EXPECT_THAT(error.what(), HasSubstr(path_to_utf8(path)));
        EXPECT_THAT(error.what(), HasSubstr("รุ่นที่ใหม่กว่า"));
    }
    // A kept-aside copy would mean the newer ledger had been treated as damaged and replaced,
    // losing the history for the program that wrote it.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".bad-"), std::string::npos);
}

// The failure comes as a LedgerError naming the path, unlike damage, which open() reports through
// LedgerOpening while still returning a working ledger.
TEST(LedgerDamage, AFolderWhereNothingCanBeWrittenIsAFailureNotDamage) {
    TempDir dir;
    const fs::path path = testing::unwritable_folder(dir) / "history.db";
    try {
        Ledger::open(path, nullptr, kNow);
        ADD_FAILURE() << "opened a ledger where nothing can be written";
    } catch (const LedgerError& error) {
        EXPECT_THAT(error.what(), HasSubstr(path_to_utf8(path)));
    }
}

// What counts as already exported: the identity, not the whole item, and
// not the serial number alone.
TEST_F(LedgerTest, AnEventIsExportedByItsIdentityWithinItsUnit) {
    const UnitId other = ledger->unit("OTHER", kNow).id;
    const LedgerEvent sent = event(gate, 41, kNow - 600);
    // Two rows are exported: one with serial number 41 and one with 0, which stands for an event
    // without a number and has to be recognised by its other fields.
    deliver({sent, event(gate, 0, kNow - 300, "2002")});
    struct Case {
        const char* what;
        LedgerEvent event;
        bool exported;
    };
    LedgerEvent other_digest = sent;
    // XOR with a value other than zero always changes the digest, whatever it was, while all other
    // fields stay equal.
    other_digest.digest ^= 0xffff;  // a picture address that changed with the IP
    LedgerEvent restarted = sent;   // the counter started again: same number, later time
    restarted.time_raw = "later";
    // Both forms of the time are changed, one day later by the key, so the repeated number 41
    // belongs to a different event.
    restarted.time_key += 86400;
    LedgerEvent other_minor = sent;
    other_minor.minor = 38;
    LedgerEvent other_unit = sent;
    other_unit.unit = other;
    // Taken together, the cases show that unit, time and minor type count towards the identity and
    // the digest does not. Without a serial number one second is enough to tell two events apart:
    // kNow - 300 is found, kNow - 299 is not.
    const std::vector<Case> cases = {
        {"the same event read again", sent, true},
        {"the same event with another picture address", other_digest, true},
        {"the same serial number after a restart", restarted, false},
        {"another minor type under the same number", other_minor, false},
        {"the same event of another unit", other_unit, false},
        {"an event without a serial number, read again", event(gate, 0, kNow - 300, "2002"), true},
        {"another event without a serial number", event(gate, 0, kNow - 299, "2002"), false},
    };
    std::vector<LedgerEvent> batch;
    for (const Case& c : cases) batch.push_back(c.event);
    const std::vector<bool> found = ledger->exported(batch);
    // The answers are matched to the cases by position, so a wrong length has to stop the test
    // before the loop indexes into them.
    ASSERT_EQ(found.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(found[i], cases[i].exported) << cases[i].what;
}

TEST_F(LedgerTest, AnEventInTwoFilesIsCountedOnceAndListedWithBoth) {
    const LedgerEvent pass = event(gate, 7, kNow - 100, "1001");
    deliver({pass, event(gate, 8, kNow - 50, "1002")}, "since.txt");
    deliver({pass}, "range.txt", RunKind::range);
    // Three rows were delivered but they hold two events, numbers 7 and 8, and the count is of
    // events.
    EXPECT_EQ(ledger->count_exported(gate, kNow - 1000, kNow), 2);
    const auto listed = ledger->employee_events("1001", kNow - 1000, kNow);
    // The listing works per file instead: the one pass comes back twice, once for each file that
    // holds it.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(fs::path(listed[0].file).filename(), "since.txt");
    EXPECT_EQ(fs::path(listed[1].file).filename(), "range.txt");
    EXPECT_EQ(listed[0].unit_serial, "DS-K1T671MF20230609V030200001ENG");
    EXPECT_EQ(listed[0].time_raw, pass.time_raw);
    // The pass is stamped kNow - 100, so a range starting one second later leaves it out.
    EXPECT_TRUE(ledger->employee_events("1001", kNow - 99, kNow).empty());
    // An empty employee number finds nothing, though the range from 0 to kNow covers both events;
    // it does not mean everyone.
    EXPECT_TRUE(ledger->employee_events("", 0, kNow).empty());
}

TEST_F(LedgerTest, CountsExtentAndTheNewestPointLeaveOutAFutureStamp) {
    deliver({event(gate, 1, kNow - 7200), event(gate, 2, kNow - 3600),
             event(gate, 3, kNow + 366 * 86400)});
    // Both ends of the range belong to it: the events lie exactly on kNow - 7200 and kNow - 3600
    // and both are counted. On the next line a start one second later drops the first.
    EXPECT_EQ(ledger->count_exported(gate, kNow - 7200, kNow - 3600), 2);
    EXPECT_EQ(ledger->count_exported(gate, kNow - 7199, kNow), 1);
    // The extent takes stamps as they are. Its range reaches past the event 366 days ahead, so
    // that one becomes the upper end.
    const auto extent = ledger->exported_extent(gate, 0, kNow * 2);
    ASSERT_TRUE(extent);
    EXPECT_EQ(extent->first, kNow - 7200);
    EXPECT_EQ(extent->second, kNow + 366 * 86400);
    EXPECT_FALSE(ledger->exported_extent(gate, kNow, kNow + 10));
    // The second argument is the latest stamp accepted. With one day of allowance the event 366
    // days ahead is passed over and number 2 is the newest; otherwise one wrong clock would push
    // the point a year ahead.
    const auto newest = ledger->newest_point(gate, kNow + 86400);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->serial_no, 2);
    EXPECT_EQ(newest->time_key, kNow - 3600);
    EXPECT_FALSE(ledger->newest_point(ledger->unit("NEW", kNow).id, kNow));
}

// The settings' backup members as a seed: what lies at or before it by both
// number and time is exported; anything numbered or stamped after it is not.
TEST_F(LedgerTest, ASeedCoversWhatIsAtOrBeforeItByNumberAndTime) {
    const std::int64_t at = kNow - 3600;
    // None of the events asked about below is ever delivered, so each positive answer comes from
    // the seed and not from a row.
    ledger->seed(gate, {500, "seeded", at}, kNow);
    struct Case {
        const char* what;
        std::int64_t serial, time;
        bool exported;
    };
    // Both conditions have to hold. Number 600 has an earlier time but fails on the number, and
    // number 1 has a low number but fails on the time; going by one of them alone would take new
    // events for exported ones.
    const std::vector<Case> cases = {
        {"an older event", 400, at - 100, true},
        {"the seed's own event", 500, at, true},
        {"an event after it", 501, at + 5, false},
        {"numbered after it, stamped earlier (clock set back)", 600, at - 86400, false},
        {"numbered from 1 again, stamped after it (counter restarted)", 1, at + 60, false},
    };
    std::vector<LedgerEvent> batch;
    for (const Case& c : cases) batch.push_back(event(gate, c.serial, c.time));
    const auto found = ledger->exported(batch);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(found[i], cases[i].exported) << cases[i].what;
    // A seed never moves back; the newest point takes the later of seed and rows.
    ledger->seed(gate, {10, "older", at - 500}, kNow);
    // The second seed is lower in number and 500 seconds earlier, and the first one stays.
    EXPECT_EQ(ledger->seed_point(gate)->serial_no, 500);
    EXPECT_EQ(ledger->newest_point(gate, kNow)->serial_no, 500);
    deliver({event(gate, 501, at + 5)});
    EXPECT_EQ(ledger->newest_point(gate, kNow)->serial_no, 501);
}

// A file and its rows become final together. Each case leaves the ledger as
// a run killed at that moment would, then opens it again.
TEST_F(LedgerTest, PendingRowsAreCommittedOnlyWithTheirFileInPlace) {
    struct Case {
        const char* what;
        bool write_file;
        const char* other_bytes;  // a file of that name with other bytes, or null
        bool committed;
    };
    // What decides is the content found under the staged name when the ledger is opened again: no
    // file or other bytes drop the rows, the staged bytes commit them.
    const std::vector<Case> cases = {
        {"killed after staging, before the file was written", false, nullptr, false},
        {"killed after the file took its name", true, nullptr, true},
        {"killed before the rename, an older file of that name in place", false, "old", false},
    };
    std::int64_t serial = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir.path() / ("f" + std::to_string(serial) + ".txt");
        if (c.other_bytes) testing::write_bytes(file, c.other_bytes);
        // Each case gets its own event and file name, so rows committed in one case cannot make
        // the next one look exported.
        ++serial;
        const LedgerEvent pass = event(gate, serial, kNow - serial);
        const RunId run = ledger->begin_run({RunKind::since_last, kNow, "", "", {"Gate"}});
        ledger->stage_file(run, file, "new bytes", {pass});
        if (c.write_file) write_file_atomic(file, "new bytes");
        ledger.reset();  // the program ends; the system releases its locks
        LedgerOpening opening;
        ledger = Ledger::open(path, &opening, kNow);
        // Earlier cases were settled at their own reopening, so exactly one file is pending here
        // and the two counters are 1 and 0 or 0 and 1.
        EXPECT_EQ(opening.files_committed, c.committed ? 1 : 0);
        EXPECT_EQ(opening.files_dropped, c.committed ? 0 : 1);
        EXPECT_EQ(ledger->exported({pass})[0], c.committed);
        EXPECT_EQ(ledger->count_exported(gate, pass.time_key, pass.time_key), c.committed ? 1 : 0);
    }
    // The run lock files are gone with their runs.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".run-"), std::string::npos)
            << entry.path();
}

TEST_F(LedgerTest, ARunGoingOnElsewhereKeepsItsPendingFiles) {
    const LedgerEvent pass = event(gate, 9, kNow - 9);
    const RunId run = ledger->begin_run({RunKind::since_last, kNow, "", "", {"Gate"}});
    const fs::path file = dir.path() / "busy.txt";
    const FileId staged = ledger->stage_file(run, file, "bytes", {pass});
    // The window opens the ledger while the exporter is between staging and
    // renaming.
    LedgerOpening opening;
    // The first ledger object still holds its run, so this opening must leave the staged file
    // alone even though nothing is on disk yet. Dropping it would leave the commit below with no
    // rows to make final.
    auto window = Ledger::open(path, &opening, kNow);
    EXPECT_EQ(opening.files_dropped, 0);
    EXPECT_EQ(opening.files_committed, 0);
    write_file_atomic(file, "bytes");
    ledger->commit_file(staged);
    // The second connection sees the commit without being opened again.
    EXPECT_TRUE(window->exported({pass})[0]);
    const auto runs = window->runs();
    ASSERT_FALSE(runs.empty());
    ASSERT_EQ(runs[0].files.size(), 1u);
    EXPECT_TRUE(runs[0].files[0].final);
}

#ifndef _WIN32
// The same with the run really killed (SIGKILL) at each step, in a child
// process: the next opening neither loses nor doubles.
TEST_F(LedgerTest, AKilledRunNeitherLosesNorDoubles) {
    // The order matters: the child compares with >=, so each step includes the ones before it.
    enum Step { staged, renamed, committed };
    std::int64_t serial = 1000;
    for (const Step step : {staged, renamed, committed}) {
        SCOPED_TRACE(static_cast<int>(step));
        const fs::path file = dir.path() / ("k" + std::to_string(serial) + ".txt");
        std::vector<LedgerEvent> events;
        // The serial number runs on across the rounds. The first covers 1000 to 1049, stamped kNow
        // - 99000 to kNow - 98951, and the next starts at 1050. The time ranges do not overlap, so
        // the count at the end sees the rows of its own round alone.
        for (int i = 0; i < 50; ++i, ++serial)
            events.push_back(event(gate, serial, kNow - 100000 + serial));
        // An open SQLite connection must not be carried across fork(), so the parent closes its
        // own and the child opens another.
        ledger.reset();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto mine = Ledger::open(path, nullptr, kNow);
            const RunId run = mine->begin_run({RunKind::since_last, kNow, "", "", {"Gate"}});
            const FileId id = mine->stage_file(run, file, "fifty", events);
            if (step >= renamed) write_file_atomic(file, "fifty");
            if (step >= committed) mine->commit_file(id);
            // SIGKILL cannot be caught: no destructor runs and nothing is tidied up, and the child
            // never returns into the test framework.
            kill(getpid(), SIGKILL);
        }
        int status = 0;
        // Waiting until the child is dead ensures that the system has released its locks before
        // the ledger is opened again.
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        ledger = Ledger::open(path, nullptr, kNow);
        for (const auto& entry : fs::directory_iterator(dir.path()))
            EXPECT_EQ(entry.path().filename().string().find(".run-"), std::string::npos)
                << "the killed run's lock is left: " << entry.path();
        // The expectation follows from the disk and not from the step: without the file no row may
        // count, with it all 50 must. When the child had already committed, the reopening must not
        // add them a second time.
        const bool in_file = fs::exists(file);
        const auto found = ledger->exported(events);
        for (const bool one : found) EXPECT_EQ(one, in_file);
        EXPECT_EQ(ledger->count_exported(gate, events.front().time_key, events.back().time_key),
                  in_file ? 50 : 0);
    }
}
#endif

TEST_F(LedgerTest, UnitsAreKnownByTheirSerialWhereverTheyAnswer) {
    const UnitId spare = ledger->unit("SPARE", kNow).id;
    // gate already has an id from the fixture, yet it is new here: new_unit is about being seen
    // answering, not about being known to the ledger.
    auto first = ledger->saw(gate, "Gate", "192.168.1.64", 80, kNow);
    EXPECT_TRUE(first.new_unit);
    EXPECT_FALSE(first.replaced_at_address);
    // DHCP moved it; the clerk corrected the address (letter case aside).
    auto moved = ledger->saw(gate, "Gate", "192.168.1.70", 80, kNow + 10);
    EXPECT_FALSE(moved.new_unit);
    EXPECT_FALSE(moved.replaced_at_address);
    EXPECT_FALSE(moved.replaced_at_entry);
    // Another unit now answers at the entry's address: a replacement.
    auto replaced = ledger->saw(spare, "Gate", "192.168.1.70", 80, kNow + 20);
    EXPECT_TRUE(replaced.new_unit);
    // ASSERT is needed because the following lines dereference the value.
    ASSERT_TRUE(replaced.replaced_at_address);
    EXPECT_EQ(replaced.replaced_at_address->unit, gate);
    EXPECT_EQ(replaced.replaced_at_address->serial, "DS-K1T671MF20230609V030200001ENG");
    ASSERT_TRUE(replaced.replaced_at_entry);
    EXPECT_EQ(replaced.replaced_at_entry->unit, gate);
    EXPECT_EQ(ledger->last_at_address("192.168.1.70", 80)->unit, spare);
    // Each address keeps the unit last seen at it. Nothing has answered at the first address since
    // gate moved away, so gate is still the answer there.
    EXPECT_EQ(ledger->last_at_address("192.168.1.64", 80)->unit, gate);
    // The port is part of the address: the same host on another port has no sighting.
    EXPECT_FALSE(ledger->last_at_address("192.168.1.64", 8080));
    EXPECT_EQ(ledger->last_of_entry("Gate")->unit, spare);
    EXPECT_EQ(ledger->sightings(gate).size(), 2u);
    auto upper = ledger->saw(spare, "Gate", "HOST.example", 80, kNow + 30);
    // The entry was last answered by the same unit, so a new address alone is no replacement.
    EXPECT_FALSE(upper.replaced_at_entry);
    EXPECT_EQ(ledger->last_at_address("host.EXAMPLE", 80)->unit, spare);
}

TEST_F(LedgerTest, TheLastRangeByDateIsTheOneThatEndsLast) {
    // Records a complete range run of one terminal; the status goes both to the terminal and to
    // the run.
    auto range_run = [&](const char* start, const char* end, const char* status) {
        const RunId run = ledger->begin_run({RunKind::range, kNow, start, end, {"Gate"}});
        ledger->record_terminal(run, {"Gate", "192.168.1.64", 80, gate, 10, 10, status, ""});
        ledger->finish_run(run, status, kNow);
    };
    EXPECT_FALSE(ledger->last_range(gate));
    // The later range is recorded first, so picking the most recent run would give October instead
    // of November. The December range ends last of all but failed, and the since_last run has no
    // range; neither may be chosen.
    range_run("2025-11-01 00:00:00", "2025-11-30 23:59:59", "ok");
    range_run("2025-10-01 00:00:00", "2025-10-31 23:59:59", "ok");
    range_run("2025-12-01 00:00:00", "2025-12-31 23:59:59", "failed");
    const RunId since = ledger->begin_run({RunKind::since_last, kNow, "", "", {"Gate"}});
    ledger->record_terminal(since, {"Gate", "192.168.1.64", 80, gate, 5, 5, "ok", ""});
    ledger->finish_run(since, "ok", kNow);
    const auto last = ledger->last_range(gate);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->range_end, "2025-11-30 23:59:59");
    EXPECT_EQ(ledger->last_range_of_entry("Gate")->range_start, "2025-11-01 00:00:00");
    EXPECT_FALSE(ledger->last_range_of_entry("Door"));
}

TEST_F(LedgerTest, PastRunsComeLatestFirstWithTheirTerminalsAndFiles) {
    const RunId run = ledger->begin_run(
        {RunKind::range, kNow, "2025-11-01 00:00:00", "2025-11-30 23:59:59", {"Gate", "ประตูหลัง"}});
    ledger->record_terminal(run, {"Gate", "192.168.1.64", 80, gate, 62, 62, "ok", ""});
    // A terminal that could not be reached has no unit, because the serial number that identifies
    // one was never read.
    ledger->record_terminal(run, {"ประตูหลัง", "10.0.0.9", 8080, std::nullopt, 0, 0, "failed",
                                  "  ✗ ประตูหลัง: เชื่อมต่อไม่ได้"});
    const FileId file =
        ledger->stage_file(run, dir.path() / "Gate.txt", "x", {event(gate, 1, kNow)});
    write_file_atomic(dir.path() / "Gate.txt", "x");
    ledger->commit_file(file);
    ledger->finish_run(run, "failed", kNow + 5);
    // A second, later run, so that the order and the limit of the list can be checked.
    deliver({event(gate, 2, kNow + 1)}, "later.txt");

    const auto runs = ledger->runs(10);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].kind, RunKind::since_last);
    const RunRecord& range = runs[1];
    EXPECT_EQ(range.kind, RunKind::range);
    EXPECT_EQ(range.status, "failed");
    EXPECT_EQ(range.finished, kNow + 5);
    EXPECT_EQ(range.terminals, (std::vector<std::string>{"Gate", "ประตูหลัง"}));
    ASSERT_EQ(range.parts.size(), 2u);
    EXPECT_EQ(range.parts[0].unit, gate);
    EXPECT_EQ(range.parts[0].written, 62);
    EXPECT_FALSE(range.parts[1].unit);
    EXPECT_EQ(range.parts[1].message, "  ✗ ประตูหลัง: เชื่อมต่อไม่ได้");
    ASSERT_EQ(range.files.size(), 1u);
    EXPECT_EQ(fs::path(range.files[0].path).filename(), "Gate.txt");
    // This counts the rows staged for the file, one here, and is independent of the 62 that the
    // terminal's own record reports.
    EXPECT_EQ(range.files[0].events, 1);
    EXPECT_EQ(ledger->runs(1).size(), 1u);
}

TEST_F(LedgerTest, ADroppedFileLeavesNothingExported) {
    const LedgerEvent pass = event(gate, 5, kNow);
    const RunId run = ledger->begin_run({RunKind::since_last, kNow, "", "", {"Gate"}});
    const FileId file = ledger->stage_file(run, dir.path() / "x.txt", "x", {pass});
    EXPECT_FALSE(ledger->exported({pass})[0]);  // pending is not exported
    ledger->drop_file(file);
    ledger->commit_file(file);  // nothing left to commit
    EXPECT_FALSE(ledger->exported({pass})[0]);
    // The run itself stays in the history, just without the file.
    EXPECT_TRUE(ledger->runs()[0].files.empty());
}

TEST(LedgerEventOf, TheRecordGivesIdentityAndADigestOfItsFields) {
    EventRecord record;
    // The largest unsigned 32-bit number. It must come through whole, which a signed 32-bit field
    // could not hold.
    record.serial_no = "4294967295";
    record.time_raw = "2025-12-17T08:00:00+07:00";
    record.employee_no = "1001";
    record.major = 5;
    record.minor = 75;
    // The time key is passed in by the caller: the result carries 42, not a value worked out from
    // the raw time.
    const LedgerEvent a = ledger_event(3, record, 42);
    EXPECT_EQ(a.unit, 3);
    EXPECT_EQ(a.serial_no, 4294967295);
    EXPECT_EQ(a.time_key, 42);
    EXPECT_EQ(a.time_raw, record.time_raw);
    record.person_name = "สมชาย";
    // A changed name alters the digest, which is kept apart from the identity that decides whether
    // an event is exported.
    EXPECT_NE(ledger_event(3, record, 42).digest, a.digest);
    // The whole text has to be a number: "12x" gives 0 and not 12, and so does a negative one.
    // Zero is the value the ledger takes for an event without a serial number.
    for (const char* unreadable : {"", "abc", "-5", "12x"}) {
        record.serial_no = unreadable;
        EXPECT_EQ(ledger_event(3, record, 42).serial_no, 0) << unreadable;
    }
}

}  // namespace
}  // namespace marendo
