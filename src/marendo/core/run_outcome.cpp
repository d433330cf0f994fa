/*
 * Judges a finished run and words the result for the exit status, the log, the status line and the
 * closing box. The verdict has two levels: has_problems covers missing data, files that are not
 * whole and overlong employee numbers, while complete also demands that there be no warnings and
 * no cut values. finish_texts builds its wording on these two, on the summed counts and on the
 * retry list, so a changed rule there shifts the texts and the exit status together. Nothing here
 * alters the outcome; totals are worked out afresh at each call.
 */
#include "marendo/core/run_outcome.hpp"

#include <algorithm>

namespace marendo {

namespace {

// A terminal that was read to its end still counts as short when `incomplete` carries a reason.
// Both has_problems and retry_terminals rest on this test.
bool short_of_data(const TerminalOutcome& terminal) {
    return terminal.state == TerminalState::failed || terminal.state == TerminalState::stopped ||
           terminal.state == TerminalState::not_read || !terminal.incomplete.empty();
}

std::string item(const std::string& text) {
    return "  • " + text;
}

// The line break goes before a line, not after it, so the text never ends in a blank line and an
// empty text means there was nothing to list.
void add_line(std::string& text, const std::string& line) {
    if (!text.empty()) text += "\n";
    text += line;
}

// One line per terminal, for the end of a run whose lines interleaved.
LogLine terminal_line(const RunOutcome& outcome, const TerminalOutcome& terminal) {
    const std::string head = "  • " + terminal.name + ": ";
    switch (terminal.state) {
        case TerminalState::not_read:
            return {head + "ไม่ได้อ่าน (หยุดก่อน)", Tone::error};
        case TerminalState::failed:
            return {head + "อ่านไม่สำเร็จ — " + terminal.reason, Tone::error};
        case TerminalState::nothing_new:
            return {head + terminal.nothing_new, Tone::plain};
        case TerminalState::stopped:
        // Stopped and read share the code below, because a stopped terminal may still have events
        // and a file to report.
        case TerminalState::read:
            break;
    }
    std::string got = "อ่าน " + std::to_string(terminal.read) + " รายการ";
    // `file` is an index into outcome.files, so that list must keep its order once the indexes are
    // set. A file that was not written is reported ahead of a stop or an incomplete reading;
    // otherwise the file's fuller counts replace the plain number read.
    if (terminal.file) {
        const FileOutcome& file = outcome.files[*terminal.file];
        if (file.state == FileState::not_written)
            return {head + got + " — บันทึกไฟล์ไม่สำเร็จ: " + file.why, Tone::error};
        got = counts_text(file.counts);
    }
    if (terminal.state == TerminalState::stopped)
        return {head + got + " — หยุดก่อนอ่านจบ", Tone::error};
    if (!terminal.incomplete.empty())
        return {head + got + " — ไม่ครบ: " + terminal.incomplete, Tone::error};
    return {head + got, Tone::plain};
}

// The box's list: every terminal and file that falls short, and every
// warning, each once with its reason.
std::string problem_lines(const RunOutcome& outcome) {
    std::string text;
    for (const TerminalOutcome& terminal : outcome.terminals) {
        switch (terminal.state) {
            case TerminalState::failed:
                add_line(text, item(terminal.name + " — อ่านไม่สำเร็จ: " + terminal.reason));
                break;
            case TerminalState::stopped:
                add_line(text, item(terminal.name + " — หยุดก่อนอ่านจบ"));
                break;
            case TerminalState::not_read:
                add_line(text, item(terminal.name + " — ไม่ได้อ่าน (หยุดก่อน)"));
                break;
            case TerminalState::read:
                if (!terminal.incomplete.empty())
                    add_line(text, item(terminal.name + " — ได้รับไม่ครบ: " + terminal.incomplete));
                break;
            case TerminalState::nothing_new:
                break;
        }
    }
    for (const FileOutcome& file : outcome.files) {
        // An empty `terminal` marks a file that belongs to no single terminal, so no name is put
        // in brackets.
        const std::string whose = file.terminal.empty() ? "" : " (" + file.terminal + ")";
        if (file.state == FileState::not_written)
            add_line(text, item("บันทึกไฟล์ไม่สำเร็จ" + whose + ": " + file.why));
    }
    for (const std::string& name : outcome.stale_files)
        add_line(text, item("ไฟล์เดิม " + name + " ยังอยู่ และไม่ใช่ผลของครั้งนี้"));
    if (outcome.marks_state == MarksState::refused ||
        outcome.marks_state == MarksState::not_written)
        add_line(text, item(outcome.marks_reason));
    // These totals leave out files that were not written, so the lines below speak of values that
    // did reach a file.
    const TextCounts counts = outcome.counts();
    if (counts.id_too_long > 0) {
        add_line(text, item("รหัสพนักงานยาวเกินคอลัมน์ " + std::to_string(counts.id_too_long) +
                            " บรรทัด (เขียนเต็มโดยไม่ตัด):"));
        // Examples are indented without a bullet, to stand under the item that counts them.
        for (const std::string& example : counts.id_examples) add_line(text, "      " + example);
    }
    if (counts.cut > 0) {
        add_line(text, item("ตัด " + std::to_string(counts.cut) + " ค่าที่ยาวเกินความกว้าง:"));
        for (const std::string& example : counts.cut_examples) add_line(text, "      " + example);
    }
    for (const TerminalOutcome& terminal : outcome.terminals)
        for (const std::string& warning : terminal.warnings) add_line(text, item(warning));
    for (const std::string& warning : outcome.warnings) add_line(text, item(warning));
    return text;
}

}  // namespace

// Adds up the run without counting an event twice. With terminals that read 100 and 50 events and
// one merged file made from them, the result is 150 read, not 300. Events of a failed terminal are
// left out, while those of a stopped one are kept.
TextCounts RunOutcome::counts() const {
    TextCounts sum;
    for (const TerminalOutcome& terminal : terminals)
        if (terminal.state != TerminalState::failed) sum.read += terminal.read;
    for (const FileOutcome& file : files) {
        // An unwritten file adds nothing to the written, skipped, duplicate or cut totals,
        // although its terminal's events still count as read.
        if (file.state == FileState::not_written) continue;
        TextCounts made = file.counts;
        made.read = 0;  // what was read counts once, from the terminals
        sum += made;
    }
    return sum;
}

// A file that was put in place but is not whole counts as written here, while has_problems still
// reports it.
std::size_t RunOutcome::files_written() const {
    return static_cast<std::size_t>(std::count_if(files.begin(), files.end(), [](const auto& file) {
        return file.state != FileState::not_written;
    }));
}

// Stopped and unread terminals are not failures in this count, so finish_texts does not say that
// all failed when some were merely never reached.
std::size_t RunOutcome::terminals_failed() const {
    return static_cast<std::size_t>(std::count_if(
        terminals.begin(), terminals.end(),
        [](const auto& terminal) { return terminal.state == TerminalState::failed; }));
}

bool RunOutcome::has_problems() const {
    if (!not_started.empty() || stopped) return true;
    if (marks_state == MarksState::refused || marks_state == MarksState::not_written) return true;
    for (const TerminalOutcome& terminal : terminals)
        if (short_of_data(terminal)) return true;
    for (const FileOutcome& file : files)
        if (file.state != FileState::whole) return true;
    // An employee number wider than its column is a line the payroll
    // program may misread: a failed line, never a silent cut.
    return counts().id_too_long > 0;
}

// Stricter than has_problems: a run with nothing but a warning or a cut value has no problems, yet
// is not complete. That gap is what finish_texts words as finished with warnings.
bool RunOutcome::complete() const {
    if (has_problems() || !warnings.empty() || counts().cut > 0) return false;
    return std::none_of(terminals.begin(), terminals.end(),
                        [](const auto& terminal) { return !terminal.warnings.empty(); });
}

// Gives the rows to read again, in list order, as indexes into `terminals`. A terminal that was
// read in full is included when its own file was not written. Warnings alone do not bring a row
// back.
std::vector<std::size_t> RunOutcome::retry_terminals() const {
    std::vector<std::size_t> rows;
    bool any = false;
    for (std::size_t index = 0; index < terminals.size(); ++index) {
        const TerminalOutcome& terminal = terminals[index];
        bool again = short_of_data(terminal);
        if (terminal.file && files[*terminal.file].state == FileState::not_written) again = true;
        if (again) rows.push_back(index);
        any = any || again;
    }
    // A merged run is retried as a whole or not at all, since reading part of the list would leave
    // the other terminals out of the common file. With three terminals of which row 1 failed,
    // separate files give {1} and a merged run gives {0, 1, 2}.
    if (merged) {
        const bool merged_short =
            std::any_of(files.begin(), files.end(), [](const FileOutcome& file) {
                return file.terminal.empty() && file.state != FileState::whole;
            });
        if (!any && !merged_short) return {};
        rows.clear();
        for (std::size_t index = 0; index < terminals.size(); ++index) rows.push_back(index);
    }
    return rows;
}

// The order matters, because has_problems is also true for a stopped run, one that never started
// and one with refused marks; tested first, it would hide their own codes. Warnings and cut values
// alone still end in EXPORT_OK.
int exit_status(const RunOutcome& outcome) {
    if (outcome.stopped) return EXPORT_STOPPED;
    if (!outcome.not_started.empty() || outcome.marks_state == MarksState::refused)
        return EXPORT_BAD_ARGUMENTS;
    return outcome.has_problems() ? EXPORT_FAILED : EXPORT_OK;
}

std::string written_text(const TextCounts& counts) {
    std::string text = "เขียน " + std::to_string(counts.written);
    // The unit word is added only when nothing else follows; otherwise each count above zero is
    // appended with its own label, so 98 written and 2 skipped gives "เขียน 98 · ข้าม 2
    // ไม่มีรหัสพนักงาน".
    if (counts.skipped == 0 && counts.duplicates == 0 && counts.cut == 0 && counts.id_too_long == 0)
        return text + " รายการ";
    if (counts.skipped > 0) text += " · ข้าม " + std::to_string(counts.skipped) + " ไม่มีรหัสพนักงาน";
    if (counts.duplicates > 0) text += " · ตัด " + std::to_string(counts.duplicates) + " รายการซ้ำ";
    if (counts.cut > 0) text += " · ตัด " + std::to_string(counts.cut) + " ค่าที่ยาวเกินความกว้าง";
    if (counts.id_too_long > 0)
        text += " · รหัสพนักงานยาวเกินคอลัมน์ " + std::to_string(counts.id_too_long) + " บรรทัด";
    return text;
}

std::string counts_text(const TextCounts& counts) {
    return "อ่าน " + std::to_string(counts.read) + " · " + written_text(counts);
}

// Settles the figures and flags once, then words the status and log, then the box. The two chains
// of cases test in a similar order, so a new case usually has to be added to both.
FinishTexts finish_texts(const RunOutcome& outcome, std::string_view folder) {
    FinishTexts texts;
    if (!outcome.not_started.empty()) {
        // Nothing was contacted: no "finished", only why.
        texts.status = "ไม่ได้เริ่มดึงข้อมูล — " + outcome.not_started;
        texts.log = {texts.status, Tone::error};
        texts.box = FinishTexts::Box::warning;
        texts.message = outcome.not_started;
        return texts;
    }
    // With a single terminal the summary stays empty, as the closing lines already tell its whole
    // story.
    if (outcome.terminals.size() > 1)
        for (const TerminalOutcome& terminal : outcome.terminals)
            texts.summary.push_back(terminal_line(outcome, terminal));

    const TextCounts counts = outcome.counts();
    const std::size_t written = outcome.files_written();
    const std::size_t failed = outcome.terminals_failed();
    const std::size_t not_written = outcome.files.size() - written;
    const std::string files = std::to_string(written);
    const bool any_read = counts.read > 0 || written > 0;
    // The first test keeps an empty terminal list from passing as all failed, since 0 >= 0 holds.
    const bool all_failed = failed > 0 && failed >= outcome.terminals.size();
    const std::string problems = problem_lines(outcome);
    // A run the user stopped offers no retry, even though its unread terminals are in the retry
    // list.
    texts.retry = !outcome.stopped && !outcome.retry_terminals().empty();

    // The status line: the run's verdict first, then what it wrote.
    std::string wrote = "บันทึก " + files + " ไฟล์";
    if (any_read) wrote += " (" + counts_text(counts) + ")";
    if (failed > 0) wrote += ", อ่านไม่สำเร็จ " + std::to_string(failed) + " เครื่อง";
    if (not_written > 0) wrote += ", บันทึกไม่สำเร็จ " + std::to_string(not_written) + " ไฟล์";
    // Needs a since-last run in which no file was written or failed to be written. One terminal
    // with nothing new is enough, so the uses below also ask for complete() before saying so for
    // the whole run.
    const bool nothing_new =
        outcome.since_last && written == 0 && not_written == 0 &&
        std::any_of(outcome.terminals.begin(), outcome.terminals.end(), [](const auto& terminal) {
            return terminal.state == TerminalState::nothing_new;
        });
    // From the most specific case to the most general: has_problems would also catch a stop or a
    // total failure, so those come first. The last branch is reached only by a complete run, which
    // is why it alone gets the ok tone.
    if (outcome.stopped) {
        texts.status = "หยุดการทำงานแล้ว — " + wrote;
        texts.log = {"ผู้ใช้สั่งหยุด", Tone::error};
    } else if (all_failed) {
        texts.status = "ดึงข้อมูลไม่สำเร็จ — อ่านไม่สำเร็จทั้ง " + std::to_string(failed) + " เครื่อง";
        texts.log = {"ไม่มีไฟล์ถูกบันทึก", Tone::error};
    } else if (outcome.has_problems()) {
        texts.status = "ดึงข้อมูลไม่ครบ — " + wrote;
        texts.log = {texts.status, Tone::error};
    } else if (nothing_new && outcome.complete()) {
        texts.status = "เสร็จสิ้น — ไม่มีรายการใหม่";
        texts.log = {"ไม่มีรายการใหม่", Tone::plain};
    } else if (!outcome.complete()) {
        texts.status = "เสร็จสิ้น มีคำเตือน — " + wrote;
        texts.log = {texts.status, Tone::error};
    } else {
        texts.status = "เสร็จสิ้น — " + wrote;
        texts.log = {"เสร็จสิ้น บันทึกทั้งหมด " + files + " ไฟล์", Tone::ok};
    }

    // The box: the information box only for a run where everything was
    // written whole; any shortfall or warning gets the warning box that lists it.
    if (nothing_new && outcome.complete()) {
        // Lists only the terminals that had nothing new, each with its own sentence, and leaves
        // out folder and counts because no file was written.
        texts.box = FinishTexts::Box::information;
        for (const TerminalOutcome& terminal : outcome.terminals)
            if (terminal.state == TerminalState::nothing_new)
                add_line(texts.message, terminal.nothing_new + " (" + terminal.name + ")");
        return texts;
    }
    std::string heading;
    if (outcome.stopped)
        heading = "หยุดการดึงข้อมูลแล้ว";
    else if (all_failed || (written == 0 && outcome.has_problems()))
        heading = "ดึงข้อมูลไม่สำเร็จ";
    else if (outcome.has_problems())
        heading = "ดึงข้อมูลไม่ครบ";
    else if (!outcome.complete())
        heading = "ดึงข้อมูลเสร็จสิ้น แต่มีคำเตือน";
    else
        heading = "ดึงข้อมูลเสร็จสิ้น";
    texts.box = outcome.complete() ? FinishTexts::Box::information : FinishTexts::Box::warning;
    texts.message = heading;
    if (!problems.empty()) add_line(texts.message, problems);
    if (any_read) add_line(texts.message, counts_text(counts));
    if (written > 0) {
        add_line(texts.message, "บันทึก " + files + " ไฟล์ไว้ที่");
        add_line(texts.message, std::string(folder));
    } else if (!outcome.stopped) {
        add_line(texts.message, "ไม่มีข้อมูลถูกบันทึก กรุณาตรวจสอบผลการทำงาน");
    }
    return texts;
}

}  // namespace marendo
