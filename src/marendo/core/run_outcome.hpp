#pragma once

// What a run did, as one value: each terminal's result, each file, the
// warnings. Every text the user is told at the end of a run — the window's
// box and status line, the run's summary lines, the exporter's last line —
// and the exporter's exit status are derived from it here, one function each;
// nothing is decided by reading the log.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marendo/base/http_error.hpp"
#include "marendo/core/since_last.hpp"
#include "marendo/text_output/formatter.hpp"

namespace marendo {

// How a line of the run's log is shown.
enum class Tone { plain, ok, error };

struct LogLine {
    std::string text;
    Tone tone = Tone::plain;
    bool operator==(const LogLine&) const = default;
};

enum class FileState {
    whole,        // every record the run was to write is in it
    partial,      // written, but records are known to be missing: named "… (ไม่ครบ)"
    not_written,  // nothing was written
};

struct FileOutcome {
    std::string name;            // the file's name as shown; empty when not even it could be made
    std::filesystem::path path;  // where it was written; empty when not written
    FileState state = FileState::whole;
    std::string why;       // partial: what is missing; not written: why, in Thai
    std::string terminal;  // whose records; empty for the merged file
    TextCounts counts{};   // what the file made of its records
    // The file is in place but its ledger rows could not be made final now
    // (the next run does it): the whole Thai line; empty when they were.
    std::string ledger_problem{};
};

enum class TerminalState {
    not_read,     // Stop was pressed before its turn
    read,         // read to the end (its records may still be known to be short)
    nothing_new,  // a since-last run found nothing after its last export
    failed,       // the terminal could not be read
    stopped,      // Stop ended its search midway
};

// Why a terminal could not be read.
enum class ReadFailure {
    none,
    network,     // the exchange failed; `network` says how
    data,        // the terminal answered with something that cannot be true
    unexpected,  // a failure nobody planned for (memory, say)
};

struct TerminalOutcome {
    std::string name;
    std::string host;
    std::int64_t port = 80;
    TerminalState state = TerminalState::not_read;
    ReadFailure failure = ReadFailure::none;
    FailureKind network = FailureKind::other;
    std::string reason;                   // failed: why, in a few Thai words
    std::string incomplete;               // read, but records are known to be missing: why
    std::int64_t read = 0;                // records it gave the run
    std::optional<std::size_t> file{};    // its own file, in RunOutcome::files
    std::vector<std::string> warnings{};  // whole Thai lines: its clock, …
    std::string nothing_new{};  // "ไม่มีรายการใหม่ตั้งแต่ {time}"
};

// What became of a since-last run's bookkeeping.
enum class MarksState {
    untouched,    // no mark moved (nothing was exported, or not a since-last run)
    saved,        // written into the settings file
    refused,      // the settings file could not be used (kept by another program, damaged)
    not_written,  // the disk refused the write (full, read-only)
};

struct RunOutcome {
    bool since_last = false;
    bool merged = false;   // one file for every terminal
    bool stopped = false;  // the user (or a signal) stopped the run
    // Why the run ended before any terminal was contacted; empty when it ran.
    std::string not_started{};
    std::vector<TerminalOutcome> terminals{};  // in the run's list order
    std::vector<FileOutcome> files{};          // in the order they were finished
    std::vector<std::string> warnings{};       // the run's own (event names, …): whole lines
    // Files of an earlier run under the names this run's whole files would
    // have had: this run could not give them, and they are not its result.
    std::vector<std::string> stale_files{};
    std::vector<ExportMark> marks{};  // since-last: how far each terminal got
    MarksState marks_state = MarksState::untouched;
    std::string marks_reason{};  // refused or not written: the whole Thai line

    // What the terminals read and what the files made of it.
    TextCounts counts() const;
    // Files written, whole or partial.
    std::size_t files_written() const;
    std::size_t terminals_failed() const;
    // Everything the run was to write is written whole, nothing failed, was
    // stopped or is missing, and nothing needs a warning.
    bool complete() const;
    // Anything that makes the run's result short of what was asked for.
    bool has_problems() const;
    // Indices of the terminals a retry reads: those failed, stopped, short or
    // whose file was not written; in a merged run all of them, since its one
    // file must hold every terminal's events.
    std::vector<std::size_t> retry_terminals() const;
};

// The exporter's exit statuses.
inline constexpr int EXPORT_OK = 0;             // every terminal read, every file written
inline constexpr int EXPORT_FAILED = 1;         // a terminal or a file failed; the rest written
inline constexpr int EXPORT_BAD_ARGUMENTS = 2;  // bad arguments or settings that cannot be used
inline constexpr int EXPORT_STOPPED = 3;        // stopped by Ctrl+C or SIGTERM

int exit_status(const RunOutcome& outcome);

// What the user is told at the end of a run.
struct FinishTexts {
    enum class Box { none, information, warning };
    std::string status;  // the status line, and the exporter's last line
    LogLine log;         // the run log's last line
    // One line per terminal, for a run of several terminals, before `log`.
    std::vector<LogLine> summary{};
    Box box = Box::none;
    std::string message;  // the box's lines, joined by "\n"
    bool retry = false;   // the retry is offered
};

// `folder` is the output folder as the user gave it.
FinishTexts finish_texts(const RunOutcome& outcome, std::string_view folder);

// What a file made of its records, as its log line says it:
// "เขียน 1836 · ข้าม 264 ไม่มีรหัสพนักงาน · ตัด 12 รายการซ้ำ", the last two only
// when not zero, or "เขียน 2100 รายการ" when nothing was left out.
std::string written_text(const TextCounts& counts);
// The same after what was read: "อ่าน 2100 · เขียน 1836 · …".
std::string counts_text(const TextCounts& counts);

}  // namespace marendo
