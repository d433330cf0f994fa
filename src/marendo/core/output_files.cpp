/*
 * Turns event records into a finished file in one folder and words the result for the log. The
 * list form of write feeds a RecordStream and hands it to the stream form, which prepares the
 * text, writes it to a temporary file and then places that under a name not yet taken. The two
 * mutexes are never held together: one limits how many texts are prepared at once, the other
 * guards the set of taken names, which stale_name reads too. Failures caught on the way end up in
 * the outcome's why, which file_line prints.
 */
#include "marendo/core/output_files.hpp"

#include <optional>
#include <system_error>
#include <utility>

#include "marendo/base/files.hpp"
#include "marendo/core/ledger.hpp"
#include "marendo/core/run_dates.hpp"
#include "marendo/text_output/encoding.hpp"

namespace marendo {

namespace fs = std::filesystem;

namespace {

// Windows compares file names without letter case; a run must not count "A"
// and "a" as two names there.
std::string folded_name(const std::string& name) {
    // Only ASCII letters change, so "Log_A.TXT" gives "log_a.txt". The bytes of Thai or other
    // multi-byte UTF-8 characters are outside A to Z and pass through untouched.
    std::string key = name;
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

// The files's name from its template, split where a number or the partial
// mark goes in.
struct NameParts {
    std::string stem;
    std::string extension;
};
// The split is at the last dot and the extension keeps it: "a.b.txt" gives "a.b" and ".txt", so
// stem + extension is the whole name again.
NameParts name_parts(const RecordFormatter& formatter, const ValueTable& context) {
    const fs::path name = path_from_utf8(formatter.build_filename(context));
    return {path_to_utf8(name.stem()), path_to_utf8(name.extension())};
}

}  // namespace

// The clock is read on each call. write therefore builds one context and uses it for both the text
// and the name, so that {now} agrees in the two.
ValueTable file_context(const FileSubject& subject, std::int64_t count) {
    return ValueTable{
        {"device", subject.device_name},
        {"ip", subject.device_host},
        {"start", format_date_compact(subject.start_at)},
        {"end", format_date_compact(subject.end_at)},
        {"count", count},
        {"now", timestamp_text(now_local())},
    };
}

OutputFiles::OutputFiles(fs::path folder, std::string encoding, bool replace_nothing)
    : folder_(std::move(folder)),
      encoding_(std::move(encoding)),
      replace_nothing_(replace_nothing) {}

FileOutcome OutputFiles::write(const RecordFormatter& formatter,
                               const std::vector<const std::vector<EventRecord>*>& parts,
                               const FileSubject& subject, const std::string& incomplete) {
    RecordStream records(formatter, folder_);
    try {
        for (const auto* part : parts)
            for (const EventRecord& record : *part) records.add(0, record);
    } catch (const std::system_error& error) {
        // No name has been made at this point, so the outcome carries only the reason and the
        // terminal.
        FileOutcome file;
        file.terminal = subject.terminal;
        file.state = FileState::not_written;
        file.why = "(" + system_reason(error.code()) + ")";
        return file;
    }
    return write(formatter, records, subject, incomplete);
}

FileOutcome OutputFiles::write(const RecordFormatter& formatter, RecordStream& records,
                               const FileSubject& subject, const std::string& incomplete,
                               const FileHooks& hooks) {
    // Needs every record to be in the stream already, because {count} is taken from it here.
    const ValueTable context = file_context(subject, records.read());
    const bool partial = !incomplete.empty();
    FileOutcome file;
    file.terminal = subject.terminal;
    // Stays so until the file is in place; each catch below only has to fill in the reason.
    file.state = FileState::not_written;
    try {
        // Declared outside the slot's scope so the prepared text outlives the slot, and optional
        // so it can be dropped before the file is named.
        std::optional<PreparedText> text;
        {
            // Counts this thread among those preparing a text, waiting while MADE_AT_ONCE others
            // are at it: with 2 at work, a third sleeps until making_ falls to 1. The destructor
            // gives the place back even when prepare throws; otherwise later files would wait
            // forever.
            struct Slot {
                OutputFiles& files;
                explicit Slot(OutputFiles& owner) : files(owner) {
                    std::unique_lock lock(files.making_mutex_);
                    files.making_freed_.wait(lock, [this] { return files.making_ < MADE_AT_ONCE; });
                    ++files.making_;
                }
                ~Slot() {
                    {
                        std::lock_guard lock(files.making_mutex_);
                        --files.making_;
                    }
                    // Called after the lock is released, so the woken thread can take the mutex at
                    // once. One wake-up is enough, as one place came free.
                    files.making_freed_.notify_one();
                }
            } slot{*this};
            text.emplace(records.prepare(context, hooks.on_line));
        }
        // A copy, since the text is gone by the time the outcome is filled in.
        const TextCounts counts = text->counts();
        const NameParts name = name_parts(formatter, context);
        const std::string stem = name.stem + (partial ? std::string(INCOMPLETE_MARK) : "");
        encode_text("", encoding_);  // an unknown code fails before any file is made

        // For "log.txt" number 1 is the plain name and 2 is "log (2).txt"; in a partial file the
        // mark comes before the number.
        const auto shown_name = [&](int number) {
            return number == 1 ? stem + name.extension
                               : stem + " (" + std::to_string(number) + ")" + name.extension;
        };
        // Set before the temporary file is made, so that a disk error from here on is reported
        // with the name.
        file.name = shown_name(1);
        TemporaryFile bytes(folder_ / path_from_utf8(file.name));
        text->write(encoding_, [&bytes](std::string_view piece) { bytes.write(piece); });
        text.reset();
        bytes.close();

        // The first name not written earlier in this run; for a partial file
        // also one that no earlier run left, so nothing complete is replaced.
        // A name is held for this file while it is tried, so two files that
        // end together never take the same one.
        for (int number = 1;; ++number) {
            const std::string shown = shown_name(number);
            const std::string folded = folded_name(shown);
            {
                std::lock_guard lock(names_mutex_);
                // insert reports false for a name already in the set, written or still being tried
                // by another thread; the next number is tried then.
                if (!taken_names_.insert(folded).second) continue;
            }
            // Gives the name back on every way out of this round except success: the next number,
            // a throwing hook or a failed placement. The lock is not held while the file is
            // placed; the entry in the set is what keeps other threads off. It refers to folded,
            // which is declared earlier and so outlives it.
            struct Held {
                OutputFiles& files;
                const std::string& name;
                bool keep = false;
                ~Held() {
                    if (keep) return;
                    std::lock_guard lock(files.names_mutex_);
                    files.taken_names_.erase(name);
                }
            } held{*this, folded};
            file.name = shown;
            const fs::path path = folder_ / path_from_utf8(shown);
            if (hooks.before_place) hooks.before_place(bytes.path(), path);
            if (partial || replace_nothing_) {
                if (!bytes.place_new(path)) {
                    // Ends the search when names keep turning out to be taken in the folder. The
                    // exception is a system_error, so the last catch below turns it into the
                    // reason.
                    if (number >= 1000)
                        throw fs::filesystem_error("no free name", path,
                                                   std::make_error_code(std::errc::file_exists));
                    continue;
                }
            } else {
                bytes.place(path);
            }
            // From here the name belongs to this run for good, and stale_name no longer takes the
            // file for an earlier run's.
            held.keep = true;
            file.path = path;
            file.counts = counts;
            file.state = partial ? FileState::partial : FileState::whole;
            file.why = incomplete;
            break;
        }
    } catch (const FormatError& error) {
        file.why = error.what();
    } catch (const EncodingError& error) {
        file.why = error.what();
    } catch (const LedgerError& error) {  // the file's record could not be made: no file
        file.why = error.what();
    } catch (const std::system_error& error) {  // filesystem_error is one too
        // Gives "log.txt (reason)" once a name was chosen, and "(reason)" alone for an error
        // before that, such as while the text is prepared.
        file.why = (file.name.empty() ? std::string() : file.name + " ") + "(" +
                   system_reason(error.code()) + ")";
    }
    return file;
}

std::string OutputFiles::stale_name(const RecordFormatter& formatter,
                                    const FileSubject& subject) const {
    if (replace_nothing_) return {};
    try {
        const NameParts name = name_parts(formatter, file_context(subject, 0));
        const std::string clean = name.stem + name.extension;
        {
            std::lock_guard lock(names_mutex_);
            // A file this run has written, or is placing right now, is not an earlier one.
            if (taken_names_.count(folded_name(clean)) != 0) return {};
        }
        std::error_code ignored;
        // With the error_code form a failed check counts as no file instead of throwing.
        if (fs::is_regular_file(folder_ / path_from_utf8(clean), ignored)) return clean;
    } catch (const std::exception&) {
        // A name that cannot be made names no earlier file either.
    }
    return {};
}

LogLine file_line(const FileOutcome& file, bool name_terminal) {
    const std::string whose =
        name_terminal && !file.terminal.empty() ? " — " + file.terminal : std::string();
    switch (file.state) {
        case FileState::whole:
            return {"  ✓ บันทึก " + file.name + " (" + written_text(file.counts) + ")" + whose,
                    Tone::ok};
        case FileState::partial:
            return {"  ⚠ บันทึก " + file.name + " (" + written_text(file.counts) +
                        ") — ไม่ครบ: " + file.why + whose,
                    Tone::error};
        case FileState::not_written:
            // Shares the failure line after the switch.
            break;
    }
    return {"  ✗ บันทึกไฟล์ไม่สำเร็จ: " + file.why + whose, Tone::error};
}

std::vector<LogLine> example_lines(const FileOutcome& file, bool name_terminal) {
    const TextCounts& counts = file.counts;
    const std::string whose =
        name_terminal && !file.terminal.empty() ? " — " + file.terminal : std::string();
    std::vector<LogLine> lines;
    if (file.state == FileState::not_written) return lines;
    const auto name = [&](const std::vector<std::string>& examples, std::int64_t total,
                          const char* unit, Tone tone) {
        // Ends at the number of examples shown, at most LOGGED_EXAMPLES.
        std::size_t shown = 0;
        for (; shown < examples.size() && shown < LOGGED_EXAMPLES; ++shown)
            lines.push_back({"      " + examples[shown] + whose, tone});
        // Counted from the total, not from the kept examples: a total of 10 with 5 examples shows
        // 3 lines and then 7 more. Without examples there is no remainder line either.
        const std::int64_t more = total - static_cast<std::int64_t>(shown);
        if (shown > 0 && more > 0)
            lines.push_back({"      … และอีก " + std::to_string(more) + " " + unit + whose, tone});
    };
    name(counts.id_examples, counts.id_too_long, "บรรทัด", Tone::error);
    name(counts.cut_examples, counts.cut, "ค่า", Tone::plain);
    return lines;
}

}  // namespace marendo
