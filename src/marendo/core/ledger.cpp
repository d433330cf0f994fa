/*
 * Keeps the export history in an SQLite database: which terminals were seen where, which runs went
 * on, which files they wrote and which events those files delivered. A file passes through two
 * steps. Its events are staged as pending rows, and commit_file later moves them into the events
 * table, or drop_file discards them. Opening for writing checks the schema, sets a damaged
 * database aside and settles files left pending by dead runs. Public methods take the shared mutex
 * and turn database failures into LedgerError. A lock file per run tells other programs that its
 * pending files must be left alone.
 */
#include "marendo/core/ledger.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>
#include <utility>

#include <sqlite3.h>

#include "marendo/base/datetime.hpp"
#include "marendo/base/files.hpp"
#include "marendo/base/json.hpp"
#include "marendo/core/settings_lock.hpp"

namespace marendo {

namespace {

// FNV-1a, 64 bits: a fixed, fast digest for telling contents and identities
// apart (not a defence against anyone forging them).
class Fnv final {
public:
    // Hashing goes byte by byte, so cutting the same bytes into different chunks gives the same
    // value; stage_file hashes a whole buffer and file_print hashes blocks, and the two must
    // agree. The cast to unsigned char stops bytes from 0x80 up, as in Thai text, from being
    // sign-extended on platforms where char is signed.
    Fnv& add(std::string_view bytes) {
        for (const char c : bytes) {
            hash_ ^= static_cast<unsigned char>(c);
            hash_ *= 0x100000001b3ULL;
        }
        return *this;
    }
    // The number goes in as its decimal digits, so it hashes like the same text and does not
    // depend on byte order. The longest value, the smallest 64-bit integer, takes 20 characters
    // and fits the buffer.
    Fnv& add(std::int64_t value) {
        char text[24];
        const auto end = std::to_chars(text, text + sizeof text, value).ptr;
        return add(std::string_view(text, static_cast<std::size_t>(end - text)));
    }
    // Marks the end of a field. Without it the fields "12" and "3" would hash like "1" and "23".
    Fnv& separator() { return add(std::string_view("\x1f", 1)); }
    std::uint64_t value() const { return hash_; }

private:
    // Results are stored in the database, as identities and digests. Another start value,
    // multiplier or field order would leave the stored rows unmatched by newly computed values.
    std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// SQLite integers are signed 64-bit, so the same bits are stored and half of the digests show up
// as negative numbers. commit_file and settle_pending cast them back to unsigned before use.
std::int64_t as_column(std::uint64_t value) {
    return static_cast<std::int64_t>(value);
}

// The unit is left out because lookups give unit_id beside the identity. Two different events may
// still share a hash, so a match on this value is a candidate that same_identity has to confirm.
std::int64_t identity_of(const LedgerEvent& event) {
    Fnv fnv;
    fnv.add(event.serial_no).separator().add(event.time_raw).separator();
    fnv.add(event.major).separator().add(event.minor).separator().add(event.employee_no);
    return as_column(fnv.value());
}

// Compares the unit and the five hashed fields themselves. time_key and digest stay out, so an
// event read again with, say, another person name still counts as the one already stored.
bool same_identity(const LedgerEvent& a, const LedgerEvent& b) {
    return a.unit == b.unit && a.serial_no == b.serial_no && a.time_raw == b.time_raw &&
           a.major == b.major && a.minor == b.minor && a.employee_no == b.employee_no;
}

// Trims spaces and tabs and lowers ASCII letters, so " Gate-A " becomes "gate-a"; other bytes stay
// as they are, and blank text becomes empty. saw stores hosts in this form and last_at_address
// searches by it, so both must keep using the same function.
std::string lower_host(std::string_view host) {
    std::string text(host);
    const auto first = text.find_first_not_of(" \t");
    const auto last = text.find_last_not_of(" \t");
    text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// These words are stored in runs.kind, where a CHECK constraint accepts just these two. kLastRange
// and runs() compare against "range", so a change here has to reach those places and existing
// databases.
std::string_view kind_text(RunKind kind) {
    return kind == RunKind::range ? "range" : "since_last";
}

// The reason a database failed, in Thai; SQLite's own words are English.
std::string reason_of(int code) {
    // The low byte is the primary code; the higher bits carry the extended detail that is switched
    // on after opening. SQLITE_IOERR_READ, for example, is 266, and 266 & 0xff gives 10,
    // SQLITE_IOERR.
    switch (code & 0xff) {
        case SQLITE_NOTADB:
            return "ไม่ใช่ไฟล์ฐานข้อมูล";
        case SQLITE_CORRUPT:
            return "ไฟล์เสียหาย";
        case SQLITE_CANTOPEN:
            return "เปิดไฟล์ไม่ได้";
        case SQLITE_FULL:
            return "ดิสก์เต็ม";
        case SQLITE_READONLY:
            return "ไฟล์หรือโฟลเดอร์เขียนไม่ได้";
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return "ไม่มีสิทธิ์เข้าถึงไฟล์";
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return "ไฟล์ถูกโปรแกรมอื่นใช้อยู่";
        case SQLITE_IOERR:
            return "อ่านหรือเขียนดิสก์ไม่สำเร็จ";
        case SQLITE_NOMEM:
            return "หน่วยความจำไม่พอ";
        default:
            return std::string("ข้อผิดพลาดของฐานข้อมูล (") + sqlite3_errstr(code) + ")";
    }
}

// A database failure with its code, so that opening can tell a damaged file
// (kept aside, a new ledger started) from one that cannot be reached now.
class DbFailure : public std::runtime_error {
public:
    DbFailure(int code, std::string reason) : std::runtime_error(std::move(reason)), code_(code) {}
    int code() const { return code_; }
    // Decides whether open may move the file away and start afresh. A locked file, a full disk or
    // missing rights are not damage, since the history may be intact and reachable later.
    // kNotALedger is compared with the whole code because it is no SQLite code and its low byte
    // means nothing.
    bool damage() const {
        const int primary = code_ & 0xff;
        return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT || code_ == kNotALedger;
    }
    // Negative, so it cannot meet an SQLite result code, none of which is below zero.
    static constexpr int kNotALedger = -1;

private:
    int code_;
};

// Marked noreturn so that Statement::step can end in this call without returning a value.
[[noreturn]] void throw_db(sqlite3* db, int code) {
    (void)db;
    throw DbFailure(code, reason_of(code));
}

std::int64_t now_seconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// The size and digest of a file as it is on disk; none when it cannot be read.
std::optional<std::pair<std::int64_t, std::uint64_t>> file_print(
    const std::filesystem::path& path) {
    // Compared by settle_pending with the size and digest noted at staging, to learn whether the
    // target holds the staged bytes. Binary mode matters on Windows, where text mode would change
    // line ends and with them both numbers.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    Fnv fnv;
    std::int64_t size = 0;
    char buffer[1 << 16];
    // The last block is usually short and sets the end-of-file and fail flags, yet its bytes
    // count: a file of 100,000 bytes arrives as 65,536 and then 34,464. gcount is therefore looked
    // at before the stream state. An empty file gives size 0 and the hash's start value.
    while (in) {
        in.read(buffer, sizeof buffer);
        const auto got = in.gcount();
        if (got <= 0) break;
        fnv.add(std::string_view(buffer, static_cast<std::size_t>(got)));
        size += got;
    }
    // Reaching the end also leaves the stream in a failed state, so bad() is what tells a real
    // read error from a normal finish. A partly read file must not yield a print.
    if (in.bad()) return std::nullopt;
    return std::make_pair(size, fnv.value());
}

// A row in files with final = 0 has its events in pending_events; with final = 1 they are in
// events, linked through deliveries. The link table lets one event belong to several files while
// being stored once. events_identity is deliberately not UNIQUE, because different events may
// share a hash. seeds holds at most one row per unit.
constexpr const char* kSchema = R"sql(
CREATE TABLE schema_version(version INTEGER NOT NULL);
CREATE TABLE units(
  id INTEGER PRIMARY KEY,
  serial TEXT NOT NULL UNIQUE,
  first_seen INTEGER NOT NULL);
CREATE TABLE sightings(
  id INTEGER PRIMARY KEY,
  unit_id INTEGER NOT NULL REFERENCES units(id),
  name TEXT NOT NULL,
  host TEXT NOT NULL,
  port INTEGER NOT NULL,
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  UNIQUE(unit_id, name, host, port));
CREATE INDEX sightings_address ON sightings(host, port, last_seen);
CREATE INDEX sightings_name ON sightings(name, last_seen);
CREATE TABLE seeds(
  unit_id INTEGER PRIMARY KEY REFERENCES units(id),
  serial_no INTEGER NOT NULL,
  time_raw TEXT NOT NULL,
  time_key INTEGER NOT NULL,
  seeded INTEGER NOT NULL);
CREATE TABLE runs(
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL CHECK(kind IN ('since_last', 'range')),
  started INTEGER NOT NULL,
  finished INTEGER,
  range_start TEXT NOT NULL,
  range_end TEXT NOT NULL,
  terminals TEXT NOT NULL,
  status TEXT NOT NULL);
CREATE TABLE run_terminals(
  id INTEGER PRIMARY KEY,
  run_id INTEGER NOT NULL REFERENCES runs(id),
  unit_id INTEGER REFERENCES units(id),
  name TEXT NOT NULL,
  host TEXT NOT NULL,
  port INTEGER NOT NULL,
  read INTEGER NOT NULL,
  written INTEGER NOT NULL,
  status TEXT NOT NULL,
  message TEXT NOT NULL);
CREATE INDEX run_terminals_run ON run_terminals(run_id);
CREATE INDEX run_terminals_unit ON run_terminals(unit_id);
CREATE TABLE files(
  id INTEGER PRIMARY KEY,
  run_id INTEGER NOT NULL REFERENCES runs(id),
  path TEXT NOT NULL,
  size INTEGER NOT NULL,
  digest INTEGER NOT NULL,
  events INTEGER NOT NULL,
  final INTEGER NOT NULL);
CREATE INDEX files_run ON files(run_id);
CREATE INDEX files_pending ON files(final) WHERE final = 0;
CREATE TABLE pending_events(
  file_id INTEGER NOT NULL REFERENCES files(id),
  unit_id INTEGER NOT NULL,
  serial_no INTEGER NOT NULL,
  time_raw TEXT NOT NULL,
  time_key INTEGER NOT NULL,
  employee_no TEXT NOT NULL,
  major INTEGER NOT NULL,
  minor INTEGER NOT NULL,
  digest INTEGER NOT NULL);
CREATE INDEX pending_events_file ON pending_events(file_id);
CREATE TABLE events(
  id INTEGER PRIMARY KEY,
  unit_id INTEGER NOT NULL REFERENCES units(id),
  identity INTEGER NOT NULL,
  serial_no INTEGER NOT NULL,
  time_raw TEXT NOT NULL,
  time_key INTEGER NOT NULL,
  employee_no TEXT NOT NULL,
  major INTEGER NOT NULL,
  minor INTEGER NOT NULL,
  digest INTEGER NOT NULL);
CREATE INDEX events_identity ON events(unit_id, identity);
CREATE INDEX events_time ON events(unit_id, time_key);
CREATE INDEX events_employee ON events(employee_no, time_key) WHERE employee_no <> '';
CREATE TABLE deliveries(
  event_id INTEGER NOT NULL REFERENCES events(id),
  file_id INTEGER NOT NULL REFERENCES files(id),
  PRIMARY KEY(event_id, file_id)) WITHOUT ROWID;
)sql";

// Added beside the first tables; a ledger made before them gets them when
// opened, with nothing in them.
constexpr const char* kLaterTables = R"sql(
CREATE TABLE IF NOT EXISTS floors(
  unit_id INTEGER PRIMARY KEY REFERENCES units(id),
  time_key INTEGER NOT NULL,
  count INTEGER NOT NULL,
  first_key INTEGER,
  counted INTEGER NOT NULL);
)sql";

}  // namespace

// A prepared statement, reset for its next use when it goes.
class Ledger::Statement final {
public:
    // When preparing fails the constructor throws and the destructor does not run. Nothing leaks,
    // as SQLite hands back a null statement in that case.
    Statement(sqlite3* db, const char* sql) : db_(db) {
        const int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
        if (rc != SQLITE_OK) throw_db(db, rc);
    }
    // Finalizing also ends a read that is still open, so methods may return from the middle of a
    // result set without resetting first.
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters count from 1, while the columns read by integer() and text() count from 0.
    // Returning the statement lets the binds be chained.
    Statement& bind(int index, std::int64_t value) {
        check(sqlite3_bind_int64(stmt_, index, value));
        return *this;
    }
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so temporaries such as the result of
    // lower_host or path_to_utf8 may be bound although they are gone before step(). The length is
    // passed along, so the text needs no terminating zero.
    Statement& bind(int index, std::string_view text) {
        check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind(int index, const std::string& text) {
        return bind(index, std::string_view(text));
    }
    // Without this overload a char pointer would convert equally well to string_view and to
    // std::string, and the call would be ambiguous.
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind_null(int index) {
        check(sqlite3_bind_null(stmt_, index));
        return *this;
    }
    // True while there is a row.
    bool step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        sqlite3_reset(stmt_);
        throw_db(db_, rc);
    }
    // Runs to the end, ignoring rows, and then clears the bindings too. A statement reused in a
    // loop must bind its parameters again on each pass, since one left out would be NULL.
    void run() {
        while (step()) {}
        reset();
    }
    // A stepped statement refuses new bindings until it is reset, and one with rows left keeps its
    // read open. The result of sqlite3_reset is not checked because it merely repeats the error of
    // the last step.
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    bool is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    // The text is asked for before its length, because fetching it may convert the value and the
    // byte count has to describe the converted form. NULL becomes an empty string; callers that
    // must tell the two apart use is_null.
    std::string text(int column) const {
        const auto* bytes = sqlite3_column_text(stmt_, column);
        const int size = sqlite3_column_bytes(stmt_, column);
        return bytes ? std::string(reinterpret_cast<const char*>(bytes),
                                   static_cast<std::size_t>(size))
                     : std::string();
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) throw_db(db_, rc);
    }
    // Borrowed from the Ledger, which closes it; a Statement must not outlive its Ledger's use of
    // the connection.
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

namespace {

// BEGIN IMMEDIATE ... COMMIT, rolled back when left by a failure.
class Transaction final {
public:
    // BEGIN IMMEDIATE takes the write lock at the start, so waiting for another writer happens
    // here and not halfway through, where turning a read into a write can fail at once. With
    // `write` false the plain BEGIN gives several SELECTs one unchanging view of the database.
    explicit Transaction(sqlite3* db, bool write = true) : db_(db) {
        const int rc =
            sqlite3_exec(db, write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) throw_db(db, rc);
    }
    // Also covers plain early returns, such as commit_file finding nothing to do. Users declare
    // the transaction before their statements, so those are finalized first and no cursor is open
    // when the rollback runs.
    ~Transaction() {
        if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit() {
        const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) throw_db(db_, rc);
        // Cleared after success and not before, so that a COMMIT that fails is still followed by a
        // rollback in the destructor.
        open_ = false;
    }

private:
    sqlite3* db_;
    bool open_ = true;
};

// The lock that says a run is alive: its pending files are not settled by
// another program that opens the ledger meanwhile.
std::filesystem::path run_lock_path(const std::filesystem::path& ledger, RunId run) {
    // Run 7 of a ledger named "x.db" gets "x.db.run-7.lock" in the same folder. settle_pending
    // takes such names apart again to find leftover locks, so the prefix and the ending must
    // change in both places together.
    std::filesystem::path lock = ledger;
    lock += ".run-" + std::to_string(run) + ".lock";
    return lock;
}

// Whether the run that staged a file still goes on in another program (or
// in this one through another Ledger): its lock cannot be taken.
bool run_alive(const std::filesystem::path& ledger, RunId run) {
    // No lock file means the run is over. Otherwise a lock is tried without waiting: failing to
    // get it means someone holds it, and the probe lets go again on return. An exception counts as
    // alive, which leaves pending files untouched instead of settling them under a working run.
    const std::filesystem::path lock = run_lock_path(ledger, run);
    std::error_code error;
    if (!std::filesystem::exists(lock, error)) return false;
    try {
        FileLock probe(lock, std::chrono::milliseconds(0), "");
        return !probe.held();
    } catch (const std::exception&) {
        return true;
    }
}

// Errors are ignored: the file may be gone already, and one left behind is picked up by the sweep
// in settle_pending.
void remove_run_lock(const std::filesystem::path& ledger, RunId run) {
    std::error_code error;
    std::filesystem::remove(run_lock_path(ledger, run), error);
}

}  // namespace

std::filesystem::path ledger_path_for(const std::filesystem::path& config) {
    return config.parent_path() / std::filesystem::path(std::string(LEDGER_FILE_NAME));
}

// Turns a terminal's record into the form the ledger compares and stores. The caller supplies
// time_key; time_raw stays exactly as received, because it is part of the event's identity.
LedgerEvent ledger_event(UnitId unit, const EventRecord& record, std::int64_t time_key) {
    LedgerEvent event;
    event.unit = unit;
    const std::string& serial = record.serial_no;
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(serial.data(), serial.data() + serial.size(), number);
    // The whole text must be a positive number. "12" is taken, while "", "0", "-3" and "12a" leave
    // serial_no at its default; the end check is what rejects "12a", since from_chars stops
    // quietly at the letter.
    if (error == std::errc() && end == serial.data() + serial.size() && number > 0)
        event.serial_no = number;
    event.time_raw = record.time_raw;
    event.time_key = time_key;
    event.employee_no = record.employee_no;
    event.major = record.major;
    event.minor = record.minor;
    // Of the fields read from the item, not of the item's text: the same
    // event then has the same digest whether its page came as JSON or XML
    // and whether a copy of the item was kept.
    Fnv fnv;
    // The order of the fields is part of the digest and must stay as it is. The serial number goes
    // in as its original text, so an unreadable one still makes a difference here.
    for (const std::string* field : {&record.time_raw, &record.employee_no, &record.person_name,
                                     &record.card_no, &record.door_no, &record.reader_no,
                                     &record.verify_mode, &record.attendance, &record.serial_no})
        fnv.add(*field).separator();
    fnv.add(record.major).separator().add(record.minor);
    event.digest = fnv.value();
    return event;
}

// Takes over the connection, which the destructor closes. The open functions build the Ledger
// before running any check, so a check that throws closes the handle as well.
Ledger::Ledger(std::filesystem::path path, sqlite3* db) : path_(std::move(path)), db_(db) {}

// Each lock is released before its file is deleted, as Windows may refuse to delete a file that is
// still open. Runs left unfinished keep the status "running", and their pending files are settled
// at the next opening for writing.
Ledger::~Ledger() {
    for (auto& [run, lock] : run_locks_) {
        lock.reset();
        remove_run_lock(path_, run);
    }
    sqlite3_close_v2(db_);
}

void Ledger::exec(const char* sql) {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw_db(db_, rc);
}

std::string Ledger::fail_text(std::string_view what) const {
    return "ใช้ไฟล์ประวัติการส่งออกไม่ได้: " + path_to_utf8(path_) + " — " + std::string(what);
}

// Checks or creates the tables and sets up the connection. The order counts: the checks read, and
// the first lines that may write come after them. A DbFailure marked as damage lets open replace
// the file, while a LedgerError stops the opening and leaves the file in place.
void Ledger::prepare_schema() {
    // A file another program holds is waited for, not taken for damaged.
    sqlite3_busy_timeout(db_, 15000);
    // The tables are looked at before anything is written, so a file that
    // is not a ledger is kept aside exactly as it was found.
    Statement tables(db_, "SELECT count(*) FROM sqlite_schema");
    // SQLite opens a file without looking inside, so this first query is where foreign content
    // shows itself as SQLITE_NOTADB.
    tables.step();
    const std::int64_t count = tables.integer(0);
    // Ends the read. The statement lives until the function returns, and the switch to WAL below
    // is refused while another statement is still active.
    tables.reset();
    if (count > 0) {
        Statement has_version(db_,
                              "SELECT count(*) FROM sqlite_schema "
                              "WHERE type = 'table' AND name = 'schema_version'");
        has_version.step();
        const bool ledger_tables = has_version.integer(0) != 0;
        has_version.reset();
        if (!ledger_tables)
            throw DbFailure(DbFailure::kNotALedger, "ไม่ใช่ไฟล์ประวัติการส่งออกของ Marendo");
        Statement version(db_, "SELECT version FROM schema_version");
        if (!version.step()) throw DbFailure(DbFailure::kNotALedger, "ไม่มีรุ่นของตารางในไฟล์");
        const std::int64_t found = version.integer(0);
        version.reset();
        // Thrown as LedgerError and not as DbFailure, so that open does not treat a good file from
        // a newer program as damaged and move it away.
        if (found > LEDGER_SCHEMA_VERSION)
            throw LedgerError(fail_text("ไฟล์นี้สร้างโดย Marendo รุ่นที่ใหม่กว่า"));
        if (found < 1) throw DbFailure(DbFailure::kNotALedger, "รุ่นของตารางในไฟล์ไม่ถูกต้อง");
        // A cheap look at every page: damage found now keeps the bad file
        // aside before anything is written on top of it.
        Statement check(db_, "PRAGMA quick_check");
        // quick_check answers with the single row "ok", or with rows that describe problems, so
        // looking at the first row is enough.
        const bool ok = check.step() && check.text(0) == "ok";
        check.reset();
        if (!ok) throw DbFailure(SQLITE_CORRUPT, reason_of(SQLITE_CORRUPT));
    }
    {
        // The braces finalize the statement before the next settings are made. Its row, the mode
        // now in force, is not looked at: where WAL cannot be had, the ledger goes on in the mode
        // SQLite reports.
        Statement mode(db_, "PRAGMA journal_mode=WAL");
        mode.step();
    }
    // Every commit reaches the disk before the call returns: a file put in
    // place after its rows were committed must never outlive them.
    exec("PRAGMA synchronous=FULL");
    // SQLite leaves foreign keys unenforced unless each connection asks, and ignores the request
    // inside a transaction, so it has to come before the one below.
    exec("PRAGMA foreign_keys=ON");
    // Identities are spread evenly over their index, so a night's rows touch
    // pages all over it: a cache that holds a year's index pages keeps
    // recording from rereading them (32 MiB at most, taken as used).
    exec("PRAGMA cache_size=-32768");
    if (count == 0) {
        fresh_ = true;  // no file, or one without a table: a new ledger
        // Tables and version row appear together or not at all. If creation is cut short, the file
        // still has no tables and the next opening starts over; tables without a version row would
        // be taken for something other than a ledger.
        Transaction transaction(db_);
        exec(kSchema);
        Statement version(db_, "INSERT INTO schema_version(version) VALUES (?)");
        version.bind(1, std::int64_t{LEDGER_SCHEMA_VERSION}).run();
        transaction.commit();
    }
    // Runs at every opening for writing, whatever version was found; IF NOT EXISTS makes it
    // harmless when the table is there. A new table added this way needs no higher version number.
    exec(kLaterTables);
}

// Opens or creates the ledger and tries at most twice: the second time follows a damaged file
// being moved aside. `opening` may be null when the caller wants no report. A negative `now` means
// the current clock, and the time goes into the name of a file set aside.
std::unique_ptr<Ledger> Ledger::open(const std::filesystem::path& path, LedgerOpening* opening,
                                     std::int64_t now) {
    LedgerOpening local;
    LedgerOpening& report = opening ? *opening : local;
    report = LedgerOpening{};
    if (now < 0) now = now_seconds();
    const std::string utf8 = path_to_utf8(path);

    auto attempt = [&]() -> std::unique_ptr<Ledger> {
        std::error_code error;
        // Asked before opening, because the open call creates a missing file and the difference
        // could not be seen afterwards.
        if (!std::filesystem::exists(path, error)) report.created = true;
        sqlite3* db = nullptr;
        // NOMUTEX turns off SQLite's own locking of the connection. The Ledger's mutex does that
        // work instead, so new methods must take it before touching db_.
        const int rc = sqlite3_open_v2(
            utf8.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
            nullptr);
        if (rc != SQLITE_OK) {
            // A failed open can still hand back a handle that needs closing; closing a null one
            // does nothing.
            sqlite3_close_v2(db);
            throw DbFailure(rc, reason_of(rc));
        }
        sqlite3_extended_result_codes(db, 1);
        std::unique_ptr<Ledger> ledger(new Ledger(path, db));
        ledger->prepare_schema();
        if (ledger->fresh_) report.created = true;
        return ledger;
    };

    std::unique_ptr<Ledger> ledger;
    try {
        ledger = attempt();
    } catch (const DbFailure& failure) {
        // Anything but damage ends the opening here and leaves the file where it is. Starting a
        // new ledger because the old one was busy would lose sight of what had been exported.
        if (!failure.damage())
            throw LedgerError("ใช้ไฟล์ประวัติการส่งออกไม่ได้: " + utf8 + " — " + failure.what());
        // Keep the damaged file (and its journal) for whoever looks into it.
        std::filesystem::path bad = path;
        bad += ".bad-" + timestamp_text(local_wall_time(now), StampStyle::compact);
        std::error_code error;
        // The failed attempt has already destroyed its Ledger while the exception was passing, so
        // this program's connection is closed and does not block the rename. If the file cannot be
        // moved, opening fails instead of writing over it.
        std::filesystem::rename(path, bad, error);
        if (error)
            throw LedgerError("ใช้ไฟล์ประวัติการส่งออกไม่ได้: " + utf8 + " — " + failure.what() +
                              "; ย้ายไฟล์ที่เสียหายออกไม่ได้ (" + system_reason(error) + ")");
        // The side files belong to the moved database and go with it under the new name, where its
        // unmerged changes can still be read. A leftover "-wal" must not lie beside the new ledger
        // that takes the old path. Failures here are ignored.
        for (const char* side : {"-wal", "-shm"}) {
            std::filesystem::path from = path, to = bad;
            from += side;
            to += side;
            std::error_code ignored;
            if (std::filesystem::exists(from, ignored)) std::filesystem::rename(from, to, ignored);
        }
        report.damage = "อ่านไฟล์ประวัติการส่งออกไม่ได้: " + utf8 + " — " + failure.what() +
                        " เก็บไฟล์เดิมไว้เป็น " + path_to_utf8(bad.filename()) + " และเริ่มประวัติใหม่";
        report.kept_as = bad;
        try {
            ledger = attempt();
        } catch (const DbFailure& again) {
            throw LedgerError("ใช้ไฟล์ประวัติการส่งออกไม่ได้: " + utf8 + " — " + again.what());
        }
        report.created = true;
    }
    // Done before the caller gets the ledger, so exported() already knows the files that reached
    // their place before a crash.
    const auto [committed, dropped] = ledger->settle_pending();
    report.files_committed = committed;
    report.files_dropped = dropped;
    return ledger;
}

// Opens for looking only: it creates nothing, sets nothing aside and settles nothing, so files of
// a running or killed run may still show as not final. A missing file, an empty one or one without
// tables gives null, meaning no history yet; anything else that cannot be used throws LedgerError.
std::unique_ptr<Ledger> Ledger::open_to_read(const std::filesystem::path& path) {
    const std::string utf8 = path_to_utf8(path);
    auto failed = [&](std::string_view reason) {
        return LedgerError("อ่านไฟล์ประวัติการส่งออกไม่ได้: " + utf8 + " — " + std::string(reason));
    };
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (!std::filesystem::exists(status)) return nullptr;
    if (std::filesystem::is_directory(status)) throw failed(reason_of(SQLITE_CANTOPEN));
    if (std::filesystem::is_regular_file(status) && std::filesystem::file_size(path, error) == 0 &&
        !error)
        return nullptr;
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(utf8.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        throw failed(reason_of(rc));
    }
    sqlite3_extended_result_codes(db, 1);
    std::unique_ptr<Ledger> ledger(new Ledger(path, db));
    try {
        // A run of the other program may be writing: wait for it rather than
        // call its ledger damaged.
        sqlite3_busy_timeout(db, 15000);
        Statement tables(db, "SELECT count(*) FROM sqlite_schema");
        tables.step();
        // The file exists but its tables do not, as when another program is just creating it, so
        // this counts as no history and not as a fault.
        if (tables.integer(0) == 0) return nullptr;
        Statement has_version(db,
                              "SELECT count(*) FROM sqlite_schema "
                              "WHERE type = 'table' AND name = 'schema_version'");
        has_version.step();
        if (has_version.integer(0) == 0) throw failed("ไม่ใช่ไฟล์ประวัติการส่งออกของ Marendo");
        Statement version(db, "SELECT version FROM schema_version");
        if (!version.step()) throw failed("ไม่มีรุ่นของตารางในไฟล์");
        if (version.integer(0) > LEDGER_SCHEMA_VERSION)
            throw failed("ไฟล์นี้สร้างโดย Marendo รุ่นที่ใหม่กว่า");
        if (version.integer(0) < 1) throw failed("รุ่นของตารางในไฟล์ไม่ถูกต้อง");
    } catch (const DbFailure& failure) {
        throw failed(failure.what());
    }
    return ledger;
}

namespace {

// Runs `body`; a database failure becomes a LedgerError naming the file.
template <typename Body>
auto guarded(const std::filesystem::path& path, Body&& body) -> decltype(body()) {
    // Works for bodies that return a value as well as for void ones. A LedgerError thrown inside
    // passes through unchanged, since only DbFailure is caught.
    try {
        return body();
    } catch (const DbFailure& failure) {
        throw LedgerError("ใช้ไฟล์ประวัติการส่งออกไม่ได้: " + path_to_utf8(path) + " — " + failure.what());
    }
}

}  // namespace

// Finds or creates the unit for a serial. The insert does nothing for a known serial, which keeps
// its first_seen. The id is then read with a query, because last_insert_rowid would be stale when
// nothing was inserted.
Unit Ledger::unit(std::string_view serial, std::int64_t now) {
    std::lock_guard guard(mutex_);
    return guarded(path_, [&] {
        Statement insert(db_,
                         "INSERT INTO units(serial, first_seen) VALUES (?, ?) "
                         "ON CONFLICT(serial) DO NOTHING");
        insert.bind(1, serial).bind(2, now).run();
        Statement find(db_, "SELECT id FROM units WHERE serial = ?");
        find.bind(1, serial);
        find.step();
        return Unit{find.integer(0), std::string(serial)};
    });
}

// Unlike unit(), this adds no row for an unknown serial.
std::optional<Unit> Ledger::find_unit(std::string_view serial) {
    std::lock_guard guard(mutex_);
    return guarded(path_, [&]() -> std::optional<Unit> {
        Statement find(db_, "SELECT id FROM units WHERE serial = ?");
        find.bind(1, serial);
        if (!find.step()) return std::nullopt;
        return Unit{find.integer(0), std::string(serial)};
    });
}

namespace {

// sighting_from reads these columns by position, so the two must change together. Users append
// their own WHERE and ORDER BY.
constexpr const char* kSightingColumns =
    "SELECT s.unit_id, u.serial, s.name, s.host, s.port, s.first_seen, s.last_seen "
    "FROM sightings s JOIN units u ON u.id = s.unit_id ";

template <typename Row>
Sighting sighting_from(const Row& row) {
    return Sighting{row.integer(0), row.text(1),    row.text(2),   row.text(3),
                    row.integer(4), row.integer(5), row.integer(6)};
}

}  // namespace

// Gives the unit seen most recently at this address. Equal times are decided by the higher id, the
// row added later. The host is normalized as in saw, so case and surrounding blanks do not matter.
std::optional<Sighting> Ledger::last_at_address(std::string_view host, std::int64_t port) {
    std::lock_guard guard(mutex_);
    return guarded(path_, [&]() -> std::optional<Sighting> {
        Statement find(db_, (std::string(kSightingColumns) +
                             "WHERE s.host = ? AND s.port = ? ORDER BY s.last_seen DESC, s.id DESC "
                             "LIMIT 1")
                                .c_str());
        find.bind(1, lower_host(host)).bind(2, port);
        if (!find.step()) return std::nullopt;
        return sighting_from(find);
    });
}

// Names are compared exactly as stored, unlike hosts.
std::optional<Sighting> Ledger::last_of_entry(std::string_view name) {
    std::lock_guard guard(mutex_);
    return guarded(path_, [&]() -> std::optional<Sighting> {
        Statement find(db_, (std::string(kSightingColumns) +
                             "WHERE s.name = ? ORDER BY s.last_seen DESC, s.id DESC LIMIT 1")
                                .c_str());
        find.bind(1, name);
        if (!find.step()) return std::nullopt;
        return sighting_from(find);
    });
}

std::vector<Sighting> Ledger::sightings(UnitId unit) {
    std::lock_guard guard(mutex_);
    return guarded(path_, [&] {
        Statement find(db_, (std::string(kSightingColumns) +
                             "WHERE s.unit_id = ? ORDER BY s.last_seen DESC, s.id DESC")
                                .c_str());
        find.bind(1, unit);
        std::vector<Sighting> result;
        while (find.step()) result.push_back(sighting_from(find));
        return result;
    });
}

// Records where a unit was met and reports which other unit was last seen at that address or under
// that name. It calls two locking methods while holding the lock itself, so mutex_ has to be one
// the same thread can take again.
SightingChange Ledger::saw(UnitId unit, std::string_view name, std::string_view host,
                           std::int64_t port, std::int64_t now) {
    std::lock_guard guard(mutex_);
    SightingChange change;
    // Both lookups must precede the insert; afterwards the new sighting would normally be the
    // latest and hide the earlier unit. If unit 3 was last at this host and port and unit 5
    // answers now, replaced_at_address carries the sighting of unit 3.
    const std::optional<Sighting> at_address = last_at_address(host, port);
    const std::optional<Sighting> of_entry = last_of_entry(name);
    if (at_address && at_address->unit != unit) change.replaced_at_address = at_address;
    if (of_entry && of_entry->unit != unit) change.replaced_at_entry = of_entry;
    guarded(path_, [&] {
        Statement seen(db_, "SELECT count(*) FROM sightings WHERE unit_id = ?");
        seen.bind(1, unit).step();
        // Counts sightings and not the units row, which exists by now; it too must come before the
        // insert.
        change.new_unit = seen.integer(0) == 0;
        seen.reset();
        // A repeated sighting keeps its first_seen. max() stops last_seen from going back when the
        // clock was set back: 500 stored and 480 given leaves 500.
        Statement upsert(db_,
                         "INSERT INTO sightings(unit_id, name, host, port, first_seen, last_seen) "
                         "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(unit_id, name, host, port) "
                         "DO UPDATE SET last_seen = max(last_seen, excluded.last_seen)");
        upsert.bind(1, unit).bind(2, name).bind(3, lower_host(host)).bind(4, port);
        upsert.bind(5, now).bind(6, now).run();
    });
    return change;
}

// The row comes first because its id names the lock file. It starts as "running" and keeps that
// status if the program dies before finish_run. The terminal names are stored as a JSON array,
// which runs() reads back.
RunId Ledger::begin_run(const RunStart& start) {
    std::lock_guard guard(mutex_);
    const RunId run = guarded(path_, [&] {
        Statement insert(db_,
                         "INSERT INTO runs(kind, started, range_start, range_end, terminals, "
                         "status) VALUES (?, ?, ?, ?, ?, 'running')");
        insert.bind(1, kind_text(start.kind)).bind(2, start.started);
        insert.bind(3, start.range_start).bind(4, start.range_end);
        insert.bind(5, Json(start.terminals).dump()).run();
        return static_cast<RunId>(sqlite3_last_insert_rowid(db_));
    });
    // Held until the run finishes (or this program ends, killed or not).
    try {
        auto lock =
            std::make_unique<FileLock>(run_lock_path(path_, run), std::chrono::milliseconds(0), "");
        // Kept in the map, the lock lives as long as the run. A lock that was not obtained is
        // dropped at once, and the run goes on without it.
        if (lock->held()) run_locks_[run] = std::move(lock);
    } catch (const std::exception&) {
        // Without its lock file a run's pending files are only settled by a
        // ledger opened when the run has been marked finished.
    }
    return run;
}

void Ledger::record_terminal(RunId run, const RunTerminal& terminal) {
    std::lock_guard guard(mutex_);
    guarded(path_, [&] {
        Statement insert(db_,
                         "INSERT INTO run_terminals(run_id, unit_id, name, host, port, read, "
                         "written, status, message) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        insert.bind(1, run);
        // NULL stands for a terminal whose unit is not known; a made-up id would break the foreign
        // key.
        if (terminal.unit)
            insert.bind(2, *terminal.unit);
        else
            insert.bind_null(2);
        insert.bind(3, terminal.name).bind(4, terminal.host).bind(5, terminal.port);
        insert.bind(6, terminal.read).bind(7, terminal.written).bind(8, terminal.status);
        insert.bind(9, terminal.message).run();
    });
}

// The row is updated before the lock goes, so a failed update leaves the run marked as alive.
// Files still pending are not touched here; the next opening for writing settles them.
void Ledger::finish_run(RunId run, std::string_view status, std::int64_t finished) {
    std::lock_guard guard(mutex_);
    guarded(path_, [&] {
        Statement update(db_, "UPDATE runs SET status = ?, finished = ? WHERE id = ?");
        update.bind(1, status).bind(2, finished).bind(3, run).run();
    });
    const auto found = run_locks_.find(run);
    if (found != run_locks_.end()) {
        // Erasing destroys the lock and releases it, and the file is deleted after that.
        run_locks_.erase(found);
        remove_run_lock(path_, run);
    }
}

// First step for a file whose bytes are in memory. The expected order is stage, put the file at
// `target`, then commit_file, or drop_file if it could not be put there. If the program dies in
// between, the size and digest let settle_pending find out which of the two applies.
FileId Ledger::stage_file(RunId run, const std::filesystem::path& target, std::string_view bytes,
                          const std::vector<LedgerEvent>& events) {
    return stage(run, target, static_cast<std::int64_t>(bytes.size()), Fnv().add(bytes).value(),
                 events);
}

// For content already on disk: the bytes are read from `written`, but the row names `target`, the
// path settle_pending will look at later.
FileId Ledger::stage_written_file(RunId run, const std::filesystem::path& target,
                                  const std::filesystem::path& written,
                                  const std::vector<LedgerEvent>& events) {
    // Read before stage takes the mutex and starts its transaction, so hashing a large file holds
    // up neither other threads nor other writers.
    const auto print = file_print(written);
    if (!print) throw LedgerError(fail_text("อ่านไฟล์ที่เขียนไม่ได้: " + path_to_utf8(written)));
    return stage(run, target, print->first, print->second, events);
}

// The files row and its events are written in one transaction, so a pending file never has part of
// its events. At this point exported() does not count them yet, since it looks in events and not
// in pending_events.
FileId Ledger::stage(RunId run, const std::filesystem::path& target, std::int64_t size,
                     std::uint64_t digest, const std::vector<LedgerEvent>& events) {
    std::lock_guard guard(mutex_);
    return guarded(path_, [&] {
        Transaction transaction(db_);
        Statement file(db_,
                       "INSERT INTO files(run_id, path, size, digest, events, final) "
                       "VALUES (?, ?, ?, ?, ?, 0)");
        file.bind(1, run).bind(2, path_to_utf8(target));
        file.bind(3, size);
        file.bind(4, as_column(digest));
        file.bind(5, static_cast<std::int64_t>(events.size())).run();
        // Read before the loop, because each insert into pending_events changes the last row id.
        const FileId id = sqlite3_last_insert_rowid(db_);
        Statement row(db_,
                      "INSERT INTO pending_events(file_id, unit_id, serial_no, time_raw, "
                      "time_key, employee_no, major, minor, digest) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        for (const LedgerEvent& event : events) {
            row.bind(1, id).bind(2, event.unit).bind(3, event.serial_no).bind(4, event.time_raw);
            row.bind(5, event.time_key).bind(6, event.employee_no).bind(7, event.major);
            row.bind(8, event.minor).bind(9, as_column(event.digest)).run();
        }
        transaction.commit();
        return id;
    });
}

// Makes a staged file final: its events move to the events table, are linked to the file and leave
// pending_events, in one transaction. After a crash the file is therefore either still fully
// pending or fully final.
void Ledger::commit_file(FileId file) {
    std::lock_guard guard(mutex_);
    guarded(path_, [&] {
        Transaction transaction(db_);
        Statement state(db_, "SELECT final FROM files WHERE id = ?");
        state.bind(1, file);
        // A second call does no harm: the early return rolls back an empty transaction and nothing
        // is delivered twice.
        if (!state.step() || state.integer(0) != 0) return;  // unknown or already final
        state.reset();
        // In staging order, so new events get rising ids in that order; employee_events uses the
        // id to arrange events of the same time.
        Statement pending(db_,
                          "SELECT unit_id, serial_no, time_raw, time_key, employee_no, major, "
                          "minor, digest FROM pending_events WHERE file_id = ? ORDER BY rowid");
        Statement find(db_,
                       "SELECT id, serial_no, time_raw, major, minor, employee_no "
                       "FROM events WHERE unit_id = ? AND identity = ?");
        Statement insert(db_,
                         "INSERT INTO events(unit_id, identity, serial_no, time_raw, time_key, "
                         "employee_no, major, minor, digest) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        Statement deliver(db_, "INSERT OR IGNORE INTO deliveries(event_id, file_id) VALUES (?, ?)");
        pending.bind(1, file);
        while (pending.step()) {
            LedgerEvent event;
            event.unit = pending.integer(0);
            event.serial_no = pending.integer(1);
            event.time_raw = pending.text(2);
            event.time_key = pending.integer(3);
            event.employee_no = pending.text(4);
            event.major = pending.integer(5);
            event.minor = pending.integer(6);
            event.digest = static_cast<std::uint64_t>(pending.integer(7));
            const std::int64_t identity = identity_of(event);
            std::optional<std::int64_t> id;
            find.bind(1, event.unit).bind(2, identity);
            // More than one row can carry the same hash, so the rows are compared field by field
            // until one really matches.
            while (find.step()) {
                LedgerEvent stored;
                stored.unit = event.unit;
                stored.serial_no = find.integer(1);
                stored.time_raw = find.text(2);
                stored.major = find.integer(3);
                stored.minor = find.integer(4);
                stored.employee_no = find.text(5);
                if (same_identity(stored, event)) {
                    id = find.integer(0);
                    break;
                }
            }
            find.reset();
            // An event already known from an earlier file is not stored again and keeps its first
            // digest, even when the new one differs.
            if (!id) {
                insert.bind(1, event.unit).bind(2, identity).bind(3, event.serial_no);
                insert.bind(4, event.time_raw).bind(5, event.time_key).bind(6, event.employee_no);
                insert.bind(7, event.major).bind(8, event.minor).bind(9, as_column(event.digest));
                insert.run();
                id = sqlite3_last_insert_rowid(db_);
            }
            // If the same event was staged twice for this file, the second link is ignored. Such a
            // file keeps events = 2 in its files row, as counted at staging, but has one event and
            // one delivery.
            deliver.bind(1, *id).bind(2, file).run();
        }
        // The cursor over pending_events is closed before its rows are deleted.
        pending.reset();
        Statement clear(db_, "DELETE FROM pending_events WHERE file_id = ?");
        clear.bind(1, file).run();
        Statement final(db_, "UPDATE files SET final = 1 WHERE id = ?");
        final.bind(1, file).run();
        transaction.commit();
    });
}

// Forgets a staged file whose content did not reach its place. Unknown and final files are left
// alone, so calling it after commit_file changes nothing.
void Ledger::drop_file(FileId file) {
    std::lock_guard guard(mutex_);
    guarded(path_, [&] {
        Transaction transaction(db_);
        Statement state(db_, "SELECT final FROM files WHERE id = ?");
        state.bind(1, file);
        if (!state.step() || state.integer(0) != 0) return;  // a final file stays
        state.reset();
        // The events go before the files row they refer to, as enforced foreign keys would refuse
        // the other order.
        Statement clear(db_, "DELETE FROM pending_events WHERE file_id = ?");
        clear.bind(1, file).run();
        Statement remove(db_, "DELETE FROM files WHERE id = ?");
        remove.bind(1, file).run();
        transaction.commit();
    });
}

// Decides what became of files that were staged but neither committed nor dropped, and returns how
// many were committed and how many dropped. Files of runs that still go on are skipped and counted
// in neither.
std::pair<int, int> Ledger::settle_pending() {
    std::lock_guard guard(mutex_);
    struct Pending {
        FileId id;
        RunId run;
        std::string path;
        std::int64_t size;
        std::uint64_t digest;
    };
    // The list is complete and its statement closed before the loop, which changes the same table
    // through commit_file and drop_file.
    std::vector<Pending> files = guarded(path_, [&] {
        Statement find(db_, "SELECT id, run_id, path, size, digest FROM files WHERE final = 0");
        std::vector<Pending> found;
        while (find.step())
            found.push_back({find.integer(0), find.integer(1), find.text(2), find.integer(3),
                             static_cast<std::uint64_t>(find.integer(4))});
        return found;
    });
    int committed = 0, dropped = 0;
    // Remembers the answer per run, so a run with several files is probed once and its files are
    // all treated alike.
    std::map<RunId, bool> alive;
    for (const Pending& file : files) {
        auto known = alive.find(file.run);
        if (known == alive.end())
            known = alive
                        .emplace(file.run,
                                 run_locks_.count(file.run) != 0 || run_alive(path_, file.run))
                        .first;
        if (known->second) continue;  // its run goes on in another program
        const auto print = file_print(path_from_utf8(file.path));
        // Both must match. If 1000 bytes were staged but the target still holds an older file of
        // 900, or none at all, the new content did not arrive and the rows are dropped, so its
        // events can be exported again.
        if (print && print->first == file.size && print->second == file.digest) {
            commit_file(file.id);
            ++committed;
        } else {
            drop_file(file.id);
            ++dropped;
        }
    }
    for (const auto& [run, is_alive] : alive)
        if (!is_alive) remove_run_lock(path_, run);
    // The locks of runs killed before they staged anything.
    const std::string prefix = path_to_utf8(path_.filename()) + ".run-";
    std::error_code error;
    // Uses the error-code forms, so a folder that cannot be read ends the sweep quietly and does
    // not stop the ledger from opening.
    for (auto it = std::filesystem::directory_iterator(path_.parent_path(), error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = path_to_utf8(it->path().filename());
        // The 5 is the length of ".lock", and the name must be longer than both parts together, so
        // at least one character is left for the run number.
        if (name.rfind(prefix, 0) != 0 || name.size() <= prefix.size() + 5 ||
            name.compare(name.size() - 5, 5, ".lock") != 0)
            continue;
        RunId run = 0;
        const char* first = name.data() + prefix.size();
        const char* last = name.data() + name.size() - 5;
        const auto [end, failure] = std::from_chars(first, last, run);
        // The middle must be a number to its end, so "x.db.run-7a.lock" is left alone, as are
        // locks held by this ledger.
        if (failure != std::errc() || end != last || run_locks_.count(run) != 0) continue;
        if (!run_alive(path_, run)) remove_run_lock(path_, run);
    }
    return {committed, dropped};
}

// Answers for each event, in the order given, whether it has been exported. An event counts when
// it lies at or before its unit's seed, or when it is stored in events.
std::vector<bool> Ledger::exported(const std::vector<LedgerEvent>& events) {
    std::lock_guard guard(mutex_);
    return guarded(path_, [&] {
        std::vector<bool> result(events.size(), false);
        // One read transaction for the whole list, so a commit by another program halfway cannot
        // give answers from two different states.
        Transaction transaction(db_, false);
        // Holds an empty entry for units without a seed too, so the seed is asked for once per
        // unit and not once per event.
        std::map<UnitId, std::optional<ExportPoint>> seeds;
        Statement seed(db_, "SELECT serial_no, time_raw, time_key FROM seeds WHERE unit_id = ?");
        Statement find(db_,
                       "SELECT serial_no, time_raw, major, minor, employee_no "
                       "FROM events WHERE unit_id = ? AND identity = ?");
        for (std::size_t i = 0; i < events.size(); ++i) {
            const LedgerEvent& event = events[i];
            auto known = seeds.find(event.unit);
            if (known == seeds.end()) {
                std::optional<ExportPoint> point;
                seed.bind(1, event.unit);
                if (seed.step())
                    point = ExportPoint{seed.integer(0), seed.text(1), seed.integer(2)};
                seed.reset();
                known = seeds.emplace(event.unit, point).first;
            }
            // Both the serial number and the time must be at or before the seed. With a seed at
            // serial 500, an earlier event with serial 480 counts as exported, while serial 12 at
            // a later time, as after a counter restart, does not pass and is looked up below.
            if (known->second && event.serial_no <= known->second->serial_no &&
                event.time_key <= known->second->time_key) {
                result[i] = true;
                continue;
            }
            find.bind(1, event.unit).bind(2, identity_of(event));
            while (find.step()) {
                LedgerEvent stored;
                stored.unit = event.unit;
                stored.serial_no = find.integer(0);
                stored.time_raw = find.text(1);
                stored.major = find.integer(2);
                stored.minor = find.integer(3);
                stored.employee_no = find.text(4);
                if (same_identity(stored, event)) {
                    result[i] = true;
                    break;
                }
            }
            find.reset();
        }
        transaction.commit();
        return result;
    });
}

// Both ends are included, and `from` after `to` gives 0. Staged events and those merely covered by
// a seed are not in this table and so not counted.
std::int64_t Ledger::count_exported(UnitId unit, std::int64_t from, std::int64_t to) {
    std::lock_guard guard(mutex_);
    return guarded(path_, [&] {
        Statement count(
            db_, "SELECT count(*) FROM events WHERE unit_id = ? AND time_key BETWEEN ? AND ?");
        count.bind(1, unit).bind(2, from).bind(3, to).step();
        return count.integer(0);
    });
}

std::optional<std::pair<std::int64_t, std::int64_t>> Ledger::exported_extent(UnitId unit,
                                                                             std::int64_t from,
                                                                             std::int64_t to) {
    std::lock_guard guard(mutex_);
    return guarded(path_, [&]() -> std::optional<std::pair<std::int64_t, std::int64_t>> {
        Statement extent(db_,
                         "SELECT min(time_key), max(time_key) FROM events "
                         "WHERE unit_id = ? AND time_key BETWEEN ? AND ?");
        extent.bind(1, unit).bind(2, from).bind(3, to).step();
        // min() over no rows still returns one row, holding NULL, so the column and not step()
        // tells that nothing was found.
        if (extent.is_null(0)) return std::nullopt;
        return std::make_pair(extent.integer(0), extent.integer(1));
    });
}

// Gives the latest point known as exported up to `not_after`, from the stored events or the seed.
// Points are ordered by time and then by serial number.
std::optional<ExportPoint> Ledger::newest_point(UnitId unit, std::int64_t not_after) {
    std::lock_guard guard(mutex_);
    std::optional<ExportPoint> point = guarded(path_, [&]() -> std::optional<ExportPoint> {
        Statement newest(db_,
                         "SELECT serial_no, time_raw, time_key FROM events "
                         "WHERE unit_id = ? AND time_key <= ? "
                         "ORDER BY time_key DESC, serial_no DESC LIMIT 1");
        newest.bind(1, unit).bind(2, not_after);
        if (!newest.step()) return std::nullopt;
        return ExportPoint{newest.integer(0), newest.text(1), newest.integer(2)};
    });
    const std::optional<ExportPoint> seeded = seed_point(unit);
    // A seed later than the limit is ignored. With an event at time 100 and serial 7 and a seed at
    // time 100 and serial 9, the seed wins; on a full tie the event stays.
    if (seeded && seeded->time_key <= not_after &&
        (!point || seeded->time_key > point->time_key ||
         (seeded->time_key == point->time_key && seeded->serial_no > point->serial_no)))
        point = seeded;
    return point;
}

// A seed moves forward only, by time and then by serial number. From time 200 and serial 9, a call
// with time 200 and serial 8 changes nothing and raises no error, while time 201 and serial 1
// replaces it.
void Ledger::seed(UnitId unit, const ExportPoint& point, std::int64_t now) {
    std::lock_guard guard(mutex_);
    guarded(path_, [&] {
        Statement upsert(
            db_,
            "INSERT INTO seeds(unit_id, serial_no, time_raw, time_key, seeded) "
            "VALUES (?, ?, ?, ?, ?) ON CONFLICT(unit_id) DO UPDATE SET "
            "serial_no = excluded.serial_no, time_raw = excluded.time_raw, "
            "time_key = excluded.time_key, seeded = excluded.seeded "
            "WHERE excluded.time_key > seeds.time_key OR "
            "(excluded.time_key = seeds.time_key AND excluded.serial_no > seeds.serial_no)");
        upsert.bind(1, unit).bind(2, point.serial_no).bind(3, point.time_raw);
        upsert.bind(4, point.time_key).bind(5, now).run();
    });
}

std::optional<ExportPoint> Ledger::seed_point(UnitId unit) {
    std::lock_guard guard(mutex_);
    return guarded(path_, [&]() -> std::optional<ExportPoint> {
        Statement seed(db_, "SELECT serial_no, time_raw, time_key FROM seeds WHERE unit_id = ?");
        seed.bind(1, unit);
        if (!seed.step()) return std::nullopt;
        return ExportPoint{seed.integer(0), seed.text(1), seed.integer(2)};
    });
}

// No row gives an empty result, which differs from a floor whose `first` is empty because
// first_key is NULL.
std::optional<UnitFloor> Ledger::floor(UnitId unit) {
    std::lock_guard guard(mutex_);
    return guarded(path_, [&]() -> std::optional<UnitFloor> {
        Statement find(db_, "SELECT time_key, count, first_key FROM floors WHERE unit_id = ?");
        find.bind(1, unit);
        if (!find.step()) return std::nullopt;
        UnitFloor floor{find.integer(0), find.integer(1), std::nullopt};
        if (!find.is_null(2)) floor.first = find.integer(2);
        return floor;
    });
}

// The first floor stored for a unit stays: later calls are ignored without an error, unlike
// seed(), which accepts newer points.
void Ledger::set_floor(UnitId unit, const UnitFloor& floor, std::int64_t now) {
    std::lock_guard guard(mutex_);
    guarded(path_, [&] {
        Statement insert(db_,
                         "INSERT INTO floors(unit_id, time_key, count, first_key, counted) "
                         "VALUES (?, ?, ?, ?, ?) ON CONFLICT(unit_id) DO NOTHING");
        insert.bind(1, unit).bind(2, floor.time_key).bind(3, floor.count);
        if (floor.first)
            insert.bind(4, *floor.first);
        else
            insert.bind_null(4);
        insert.bind(5, now).run();
    });
}

namespace {

// Ends in AND, so each user must add a condition. It keeps terminals whose own status is "ok",
// whatever the status of the run as a whole.
constexpr const char* kLastRange =
    "SELECT r.id, r.range_start, r.range_end, r.started FROM run_terminals t "
    "JOIN runs r ON r.id = t.run_id WHERE r.kind = 'range' AND t.status = 'ok' AND ";

}  // namespace

// Picks the range that reaches furthest and not the one run last; equal ends go to the later run.
// range_end is compared as text, so its format must sort in time order.
std::optional<ExportedRange> Ledger::last_range(UnitId unit) {
    std::lock_guard guard(mutex_);
    return guarded(path_, [&]() -> std::optional<ExportedRange> {
        Statement find(db_, (std::string(kLastRange) +
                             "t.unit_id = ? ORDER BY r.range_end DESC, r.id DESC LIMIT 1")
                                .c_str());
        find.bind(1, unit);
        if (!find.step()) return std::nullopt;
        return ExportedRange{find.integer(0), find.text(1), find.text(2), find.integer(3)};
    });
}

// Searches by name instead of unit, so it also finds rows whose unit was stored as NULL.
std::optional<ExportedRange> Ledger::last_range_of_entry(std::string_view name) {
    std::lock_guard guard(mutex_);
    return guarded(path_, [&]() -> std::optional<ExportedRange> {
        Statement find(db_, (std::string(kLastRange) +
                             "t.name = ? ORDER BY r.range_end DESC, r.id DESC LIMIT 1")
                                .c_str());
        find.bind(1, name);
        if (!find.step()) return std::nullopt;
        return ExportedRange{find.integer(0), find.text(1), find.text(2), find.integer(3)};
    });
}

// Newest runs first, each with its terminals and files in the order they were recorded. The read
// transaction keeps the three queries on one state, so a run is not paired with rows written after
// it was read.
std::vector<RunRecord> Ledger::runs(int limit) {
    std::lock_guard guard(mutex_);
    return guarded(path_, [&] {
        std::vector<RunRecord> result;
        Transaction transaction(db_, false);
        Statement runs(db_,
                       "SELECT id, kind, started, finished, range_start, range_end, terminals, "
                       "status FROM runs ORDER BY id DESC LIMIT ?");
        Statement parts(db_,
                        "SELECT name, host, port, unit_id, read, written, status, message "
                        "FROM run_terminals WHERE run_id = ? ORDER BY id");
        Statement files(db_, "SELECT path, events, final FROM files WHERE run_id = ? ORDER BY id");
        // SQLite takes a negative LIMIT as no limit.
        runs.bind(1, std::int64_t{limit});
        while (runs.step()) {
            RunRecord run;
            run.id = runs.integer(0);
            run.kind = runs.text(1) == "range" ? RunKind::range : RunKind::since_last;
            run.started = runs.integer(2);
            // Left empty while the run goes on, and also for a run that was killed before
            // finish_run.
            if (!runs.is_null(3)) run.finished = runs.integer(3);
            run.range_start = runs.text(4);
            run.range_end = runs.text(5);
            // Parsed without exceptions: text that is not a JSON array leaves the terminal list
            // empty, and the rest of the history can still be shown.
            const Json names = Json::parse(runs.text(6), nullptr, false);
            if (names.is_array())
                for (const Json& name : names)
                    if (name.is_string()) run.terminals.push_back(name.get<std::string>());
            run.status = runs.text(7);
            // The two inner statements are reused for each run and reset after it, since a
            // statement must be reset before it accepts the next id.
            parts.bind(1, run.id);
            while (parts.step()) {
                RunTerminal part;
                part.name = parts.text(0);
                part.host = parts.text(1);
                part.port = parts.integer(2);
                if (!parts.is_null(3)) part.unit = parts.integer(3);
                part.read = parts.integer(4);
                part.written = parts.integer(5);
                part.status = parts.text(6);
                part.message = parts.text(7);
                run.parts.push_back(std::move(part));
            }
            parts.reset();
            files.bind(1, run.id);
            while (files.step())
                run.files.push_back({files.text(0), files.integer(1), files.integer(2) != 0});
            files.reset();
            result.push_back(std::move(run));
        }
        transaction.commit();
        return result;
    });
}

// Returns one row per delivery, so an event written to two files appears twice, with a different
// file each time. Both ends of the time span are included.
std::vector<EmployeeEvent> Ledger::employee_events(std::string_view employee_no, std::int64_t from,
                                                   std::int64_t to) {
    std::lock_guard guard(mutex_);
    return guarded(path_, [&] {
        // The test for an empty number keeps events without an employee out, even when "" is asked
        // for. It also repeats the condition of the partial index events_employee, which SQLite
        // needs to see before it may use that index. The final order by event id and file id keeps
        // results steady when times are equal.
        Statement find(
            db_,
            "SELECT e.employee_no, e.time_raw, u.serial, e.time_key, e.serial_no, e.major, "
            "e.minor, f.path, f.run_id, r.started FROM events e "
            "JOIN units u ON u.id = e.unit_id JOIN deliveries d ON d.event_id = e.id "
            "JOIN files f ON f.id = d.file_id JOIN runs r ON r.id = f.run_id "
            "WHERE e.employee_no = ? AND e.employee_no <> '' AND e.time_key BETWEEN ? AND ? "
            "ORDER BY e.time_key, e.id, f.id");
        find.bind(1, employee_no).bind(2, from).bind(3, to);
        std::vector<EmployeeEvent> result;
        while (find.step())
            result.push_back({find.text(0), find.text(1), find.text(2), find.integer(3),
                              find.integer(4), find.integer(5), find.integer(6), find.text(7),
                              find.integer(8), find.integer(9)});
        return result;
    });
}

}  // namespace marendo
