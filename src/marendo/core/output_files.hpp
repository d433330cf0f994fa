#pragma once

// Writing a run's files: each file's context and name, the names handed out
// once per run, files with records known to be missing marked "(ไม่ครบ)" and
// never put in place of an existing file, and an earlier run's file under the
// clean name noticed when this run could not give a whole one.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "marendo/base/datetime.hpp"
#include "marendo/base/records.hpp"
#include "marendo/core/run_outcome.hpp"
#include "marendo/text_output/formatter.hpp"
#include "marendo/text_output/record_stream.hpp"

namespace marendo {

inline constexpr std::string_view INCOMPLETE_MARK = " (ไม่ครบ)";

// What one file is about: the values its name, header and footer are made of.
struct FileSubject {
    std::string device_name;  // "AllDevices" for the merged file
    std::string device_host;
    DateTime start_at;
    DateTime end_at;
    std::string terminal;  // whose records, named in the log lines; empty for the merged file
};

// What a caller learns of a file while it is written: each record that
// becomes a line, in the file's order; then, with the file whole on disk
// under its temporary name, the name it is about to take (a throw keeps it
// from taking it, and the file is not written). A partial file that finds
// its name taken by an earlier run's file is told the next name again.
struct FileHooks {
    std::function<void(const EventRecord&)> on_line;
    std::function<void(const std::filesystem::path& temporary, const std::filesystem::path& target)>
        before_place;
};

class OutputFiles final {
public:
    // `replace_nothing`: every file takes a name no file has yet (since-last
    // runs: an earlier file's events count as exported and must stay).
    OutputFiles(std::filesystem::path folder, std::string encoding, bool replace_nothing);

    // Writes the records of `parts`, taken as one list in order. With
    // `incomplete` (why records are missing) the file is partial. The name is
    // the first one not written earlier in this run: " (2)", " (3)" … before
    // the extension. Never throws for a file-system, template or encoding
    // failure: the outcome says it.
    FileOutcome write(const RecordFormatter& formatter,
                      const std::vector<const std::vector<EventRecord>*>& parts,
                      const FileSubject& subject, const std::string& incomplete);
    // The same for the records of `records` (made with `formatter`, its
    // scratch files in this folder), which is used up. The file's {count}
    // is what the stream read. Files of several terminals may be written
    // at the same time, from their own threads.
    FileOutcome write(const RecordFormatter& formatter, RecordStream& records,
                      const FileSubject& subject, const std::string& incomplete,
                      const FileHooks& hooks = {});
    const std::filesystem::path& folder() const { return folder_; }

    // The name a whole file of `subject` takes, where a file of that name is
    // in the folder and was not written by this run: the earlier run's file
    // that this run leaves in place. Empty otherwise, and always for runs
    // that replace nothing (their earlier files are deliveries of their own).
    std::string stale_name(const RecordFormatter& formatter, const FileSubject& subject) const;

private:
    std::filesystem::path folder_;
    std::string encoding_;
    bool replace_nothing_;
    // Files of several terminals are written at the same time; their names
    // are handed out one at a time.
    mutable std::mutex names_mutex_;
    // Names written in this run, folded as the file system compares them.
    std::set<std::string> taken_names_;
    // Files made (merged and rendered) at the same time: each takes memory
    // of its own, so a run of many terminals that end together makes a few
    // at a time; flushing them to the disk and naming them is not limited.
    static constexpr int MADE_AT_ONCE = 2;
    std::mutex making_mutex_;
    std::condition_variable making_freed_;
    int making_ = 0;
};

// The values of a file's name, header and footer; `count` records in it.
ValueTable file_context(const FileSubject& subject, std::int64_t count);

// The log line of a finished file: "  ✓ บันทึก {name} ({counts})", the
// partial file's "  ⚠ …" and the failure's "  ✗ บันทึกไฟล์ไม่สำเร็จ: …", each
// followed by " — {terminal}" when several terminals' lines interleave.
LogLine file_line(const FileOutcome& file, bool name_terminal);

// How many of a file's cut values, and of its employee numbers wider than
// their column, the log names under the file's line.
inline constexpr std::size_t LOGGED_EXAMPLES = 3;

// The lines under a file's line that name its first cut values and over-long
// employee numbers ("      รายการที่ 5 {name} "…" ถูกตัดเหลือ "…" (20
// ตัวอักษร)"), each kind followed by "      … และอีก {n} ค่า|บรรทัด" when it
// has more: a count alone does not say which column to widen. Over-long
// numbers are failed lines and shown as errors. None for a file with neither.
// Each ends in " — {terminal}" as the file's line does.
std::vector<LogLine> example_lines(const FileOutcome& file, bool name_terminal);

}  // namespace marendo
