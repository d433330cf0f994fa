/*
 * Turns a plan for a daily export into a Windows scheduled task or a systemd user timer, and reads
 * such a registration back into a plan. Pure functions build and parse the texts (task XML, unit
 * files, command lines, crontab line), and two scheduler classes write the files and run schtasks
 * or systemctl through a CommandRunner. The plan is stored nowhere else here: terminals travel as
 * exporter arguments, the time of day as the trigger. So each writer has a reader that must undo
 * exactly its quoting and layout, and the two have to be changed together.
 */
#include "marendo/core/schedule.hpp"

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include <pugixml.hpp>

#include "marendo/base/files.hpp"
#include "marendo/base/text.hpp"

namespace marendo {

namespace {

constexpr std::string_view TASK_NAMESPACE = "http://schemas.microsoft.com/windows/2004/02/mit/task";

// Pads with a zero, so 7 becomes "07". parse_time_of_day depends on this, since it takes exactly
// five characters.
std::string two_digits(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

// Reads the first 19 characters by position and ignores the rest, so a zone suffix is dropped and
// not applied. read_systemd_units relies on this when it passes in everything that follows the
// timestamp in the file.
std::optional<DateTime> parse_iso_date_time(std::string_view text) {
    DateTime when;
    // "2026-12-18T02:00:00", possibly with fractions or a zone after it.
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':')
        return std::nullopt;
    const auto number = [&](std::size_t at, std::size_t length) {
        return parse_decimal_integer(text.substr(at, length));
    };
    const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    when.year = static_cast<int>(*year);
    when.month = static_cast<int>(*month);
    when.day = static_cast<int>(*day);
    when.hour = static_cast<int>(*hour);
    when.minute = static_cast<int>(*minute);
    when.second = static_cast<int>(*second);
    // The pattern check lets through shapes such as "2026-02-30T25:00:00", so the calendar day and
    // the time are checked for range here.
    if (!is_valid_date(when.year, when.month, when.day) || when.hour > 23 || when.minute > 59 ||
        when.second > 59)
        return std::nullopt;
    return when;
}

// Works in one pass over the input, so the ampersands it writes are not escaped again: a<b&c
// becomes a&lt;b&amp;c. Text for a command line must be quoted for Windows before it comes here,
// because the XML parser undoes this layer first.
std::string xml_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The terminals named after --terminal in an exporter's arguments.
std::optional<AutoExportPlan> plan_from_arguments(const std::vector<std::string>& arguments) {
    // Hour and minute are not among the arguments. The callers fill them in from the trigger after
    // this returns.
    AutoExportPlan plan;
    bool since_last = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--since-last") {
            since_last = true;
        } else if (arguments[i] == "--terminal" && i + 1 < arguments.size()) {
            // Stepping over the name here keeps a terminal that happens to be called
            // "--since-last" from being read as the switch.
            plan.terminals.push_back(arguments[++i]);
        }
    }
    // Without the switch the command is not one auto_export_arguments wrote, so there is no plan.
    // With the switch but no --terminal, the plan is valid and its terminal list is empty.
    if (!since_last) return std::nullopt;
    return plan;
}

// The system's words for a failed command, or what kept it from starting.
std::string command_failure(const CommandResult& result, std::string_view program) {
    // Checked first, because the exit code and output tell about the program only if it ran.
    if (!result.started) return "เรียกใช้ " + std::string(program) + " ไม่ได้";
    std::string words(trim_white_space(result.output));
    if (words.empty())
        words = std::string(program) + " จบด้วยรหัส " + std::to_string(result.exit_code);
    return words;
}

// Searches for "<Task" without the closing bracket, because the root element carries attributes:
// <Task version="1.2" ...>. An exit code of 0 alone is not enough, as a scheduler may succeed and
// print nothing.
bool has_task_definition(const CommandResult& query) {
    return query.started && query.exit_code == 0 && query.output.find("<Task") != std::string::npos;
}

// A file that cannot be opened gives an empty text. unit_value then finds no key in it, so
// read_systemd_units returns nothing without a separate error path.
std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// Takes exactly "HH:MM": "7:05" is refused for its length, "24:00" for its hour. The lower bounds
// matter because "-1:30" also has five characters with the colon in the right place.
std::optional<std::pair<int, int>> parse_time_of_day(std::string_view text) {
    if (text.size() != 5 || text[2] != ':') return std::nullopt;
    const auto hour = parse_decimal_integer(text.substr(0, 2));
    const auto minute = parse_decimal_integer(text.substr(3, 2));
    if (!hour || !minute || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59)
        return std::nullopt;
    return std::pair<int, int>(static_cast<int>(*hour), static_cast<int>(*minute));
}

// The inverse of parse_time_of_day for values in range. The timer unit is written with it, so 2
// and 5 give "02:05".
std::string format_time_of_day(int hour, int minute) {
    return two_digits(hour) + ":" + two_digits(minute);
}

// The one source of the exporter's arguments for the task XML, the service unit and the crontab
// line. plan_from_arguments recognises a registration by --since-last and collects the names after
// --terminal, so a change here has to be matched there.
std::vector<std::string> auto_export_arguments(const AutoExportPlan& plan) {
    std::vector<std::string> arguments{"--since-last", "--quiet"};
    for (const std::string& name : plan.terminals) {
        arguments.push_back("--terminal");
        arguments.push_back(name);
    }
    return arguments;
}

// --- Windows ------------------------------------------------------------------

std::string windows_quote_argument(std::string_view argument) {
    // An empty argument needs the quotes, or it would vanish from the line. One with backslashes
    // but no blank or quote goes out unchanged, since backslashes are literal unless a quote
    // follows them.
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos)
        return std::string(argument);
    std::string out = "\"";
    // Length of the run of backslashes not yet written. How many to write is known only when the
    // next character is seen: for a\"b the run is 1, so 1 * 2 + 1 = 3 backslashes go before the
    // quote.
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count only before a quote: doubled there, and the quote
        // itself escaped.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string windows_command_line(const std::vector<std::string>& arguments) {
    std::string line;
    for (const std::string& argument : arguments) {
        // An empty line means no argument has been written yet, even when the first one is empty,
        // because that one is written as two quotes.
        if (!line.empty()) line += ' ';
        line += windows_quote_argument(argument);
    }
    return line;
}

// Undoes windows_command_line by the quoting rules of the Microsoft C runtime. It also accepts
// quotes that open or close in the middle of an argument, which windows_quote_argument never
// writes. A quote left open runs to the end of the line.
std::vector<std::string> windows_split_arguments(std::string_view line) {
    std::vector<std::string> arguments;
    std::size_t i = 0;
    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        // Blanks at the end of the line stop here and do not add an empty argument.
        if (i >= line.size()) break;
        std::string argument;
        bool quoted = false;
        while (i < line.size()) {
            const char c = line[i];
            if (!quoted && (c == ' ' || c == '\t')) break;
            if (c == '\\') {
                std::size_t count = 0;
                while (i < line.size() && line[i] == '\\') {
                    ++count;
                    ++i;
                }
                if (i < line.size() && line[i] == '"') {
                    // Each pair before a quote stands for one backslash. With an odd count the
                    // quote is literal and consumed here; with an even count it stays for the next
                    // turn, which opens or closes quoting. Three backslashes and a quote give one
                    // backslash and a literal quote.
                    argument.append(count / 2, '\\');
                    if (count % 2 == 1) {
                        argument += '"';
                        ++i;
                    }
                } else {
                    argument.append(count, '\\');
                }
                continue;
            }
            if (c == '"') {
                // Inside quotes, "" is one literal quote.
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    argument += '"';
                    i += 2;
                    continue;
                }
                // A quote switches the mode without ending the argument, so a" "b is the single
                // argument "a b", and a bare pair of quotes yields an empty one.
                quoted = !quoted;
                ++i;
                continue;
            }
            argument += c;
            ++i;
        }
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

// State, turn_on and turn_off all find the task by this name alone. If the wording changed, tasks
// registered under the old name would no longer be seen or removed.
std::string scheduled_task_name(std::string_view user) {
    return "Marendo export (" + std::string(user) + ")";
}

// Returns UTF-8 although the declaration says UTF-16, so the text has to pass through
// utf16le_with_bom before it is written to a file. The arguments, the command, the start time and
// the registration date are the parts read_task_scheduler_xml takes back.
std::string task_scheduler_xml(const AutoExportPlan& plan, const AutoExportProgram& program,
                               std::string_view user_id, const DateTime& today,
                               const DateTime& registered) {
    // The boundary's date only says from which day the trigger counts. The daily time is its hour
    // and minute, which is what the reader puts back into the plan.
    DateTime start = today;
    start.hour = plan.hour;
    start.minute = plan.minute;
    start.second = 0;
    start.microsecond = 0;
    std::string xml;
    xml += "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n";
    xml += "<Task version=\"1.2\" xmlns=\"" + std::string(TASK_NAMESPACE) + "\">\r\n";
    xml += "  <RegistrationInfo>\r\n";
    xml += "    <Date>" + timestamp_text(registered, StampStyle::iso) + "</Date>\r\n";
    xml += "    <Author>" + xml_escaped(user_id) + "</Author>\r\n";
    xml += "    <Description>Marendo: ดึงข้อมูลอัตโนมัติ (marendo-export --since-last)</Description>\r\n";
    xml += "  </RegistrationInfo>\r\n";
    xml += "  <Triggers>\r\n";
    xml += "    <CalendarTrigger>\r\n";
    xml +=
        "      <StartBoundary>" + timestamp_text(start, StampStyle::iso) + "</StartBoundary>\r\n";
    xml += "      <Enabled>true</Enabled>\r\n";
    xml += "      <ScheduleByDay>\r\n";
    xml += "        <DaysInterval>1</DaysInterval>\r\n";
    xml += "      </ScheduleByDay>\r\n";
    xml += "    </CalendarTrigger>\r\n";
    xml += "  </Triggers>\r\n";
    xml += "  <Principals>\r\n";
    xml += "    <Principal id=\"Author\">\r\n";
    xml += "      <UserId>" + xml_escaped(user_id) + "</UserId>\r\n";
    // Only while the user is logged on: no password is stored anywhere.
    xml += "      <LogonType>InteractiveToken</LogonType>\r\n";
    xml += "      <RunLevel>LeastPrivilege</RunLevel>\r\n";
    xml += "    </Principal>\r\n";
    xml += "  </Principals>\r\n";
    xml += "  <Settings>\r\n";
    // A start that falls due while an earlier export is still running is skipped, so the scheduler
    // does not run two of them side by side.
    xml += "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\r\n";
    // Task Scheduler assumes true for both battery settings when they are left out, which would
    // keep a laptop on battery from exporting.
    xml += "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\r\n";
    xml += "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\r\n";
    // A PC that was off at the time runs the export as soon as it can.
    xml += "    <StartWhenAvailable>true</StartWhenAvailable>\r\n";
    xml += "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\r\n";
    xml += "    <AllowStartOnDemand>true</AllowStartOnDemand>\r\n";
    xml += "    <Enabled>true</Enabled>\r\n";
    xml += "    <Hidden>false</Hidden>\r\n";
    xml += "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\r\n";
    xml += "    <WakeToRun>false</WakeToRun>\r\n";
    // An ISO 8601 duration of two hours, after which Task Scheduler ends the run.
    xml += "    <ExecutionTimeLimit>PT2H</ExecutionTimeLimit>\r\n";
    xml += "  </Settings>\r\n";
    xml += "  <Actions Context=\"Author\">\r\n";
    xml += "    <Exec>\r\n";
    // Quoted for the command line first, then escaped for XML: C:\My Apps\x.exe is written as
    // &quot;C:\My Apps\x.exe&quot;. The reader undoes the layers in the opposite order.
    xml += "      <Command>" + xml_escaped(windows_quote_argument(program.exporter)) +
           "</Command>\r\n";
    xml += "      <Arguments>" + xml_escaped(windows_command_line(auto_export_arguments(plan))) +
           "</Arguments>\r\n";
    // A plain path and not a command line, so it is escaped for XML but gets no quotes.
    xml += "      <WorkingDirectory>" + xml_escaped(program.folder) + "</WorkingDirectory>\r\n";
    xml += "    </Exec>\r\n";
    xml += "  </Actions>\r\n";
    xml += "</Task>\r\n";
    return xml;
}

std::string utf16le_with_bom(std::string_view utf8) {
    // The byte order mark of little-endian UTF-16. Each unit after it is written low byte first,
    // so U+0E14 becomes the bytes 14 0E.
    std::string out = "\xFF\xFE";
    const auto unit = [&out](std::uint32_t value) {
        out += static_cast<char>(value & 0xFF);
        out += static_cast<char>((value >> 8) & 0xFF);
    };
    // Declared here so that it lives as long as the view below, which may point into it.
    std::string storage;
    const std::string_view text = repair_utf8(utf8, storage);
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = 1;
        const auto code = static_cast<std::uint32_t>(next_code_point(text, at, length));
        if (code >= 0x10000) {
            // Code points past U+FFFF take two units, ten bits in each. For U+1F600 the rest is
            // 0xF600, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
            const std::uint32_t rest = code - 0x10000;
            unit(0xD800 + (rest >> 10));
            unit(0xDC00 + (rest & 0x3FF));
        } else {
            unit(code);
        }
        at += length;
    }
    return out;
}

// /F replaces a task of the same name without asking, which lets turn_on also change an existing
// registration.
std::vector<std::string> schtasks_create(std::string_view task, std::string_view xml_file) {
    return {"schtasks", "/Create", "/TN", std::string(task), "/XML", std::string(xml_file), "/F"};
}

// /F leaves out the confirmation question, which nobody would be there to answer.
std::vector<std::string> schtasks_delete(std::string_view task) {
    return {"schtasks", "/Delete", "/TN", std::string(task), "/F"};
}

std::vector<std::string> schtasks_query_xml(std::string_view task) {
    return {"schtasks", "/Query", "/TN", std::string(task), "/XML"};
}

// /V adds the columns for the last run and its result, and /NH drops the header row.
// read_schtasks_csv picks fields by position in this layout, so the switches and its indices
// belong together.
std::vector<std::string> schtasks_query_state(std::string_view task) {
    return {"schtasks", "/Query", "/TN", std::string(task), "/FO", "CSV", "/NH", "/V"};
}

std::optional<RegisteredTask> read_task_scheduler_xml(std::string_view xml) {
    pugi::xml_document document;
    // encoding_auto goes by the byte order mark or the first bytes. Output that arrives as
    // single-byte text is therefore parsed even though its declaration says UTF-16.
    if (!document.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto))
        return std::nullopt;
    // pugixml gives a null node for a missing child and an empty string for its value, so these
    // chains need no check at each step.
    const pugi::xml_node task = document.child("Task");
    const pugi::xml_node exec = task.child("Actions").child("Exec");
    if (!exec) return std::nullopt;
    std::optional<AutoExportPlan> plan =
        plan_from_arguments(windows_split_arguments(exec.child_value("Arguments")));
    const std::optional<DateTime> start = parse_iso_date_time(
        task.child("Triggers").child("CalendarTrigger").child_value("StartBoundary"));
    // Both are required: arguments without --since-last, or a trigger without a readable start,
    // make the task one that cannot be shown as a plan. The exporter and the registration date
    // below may be missing without refusing it.
    if (!plan || !start) return std::nullopt;
    plan->hour = start->hour;
    plan->minute = start->minute;
    RegisteredTask registered;
    registered.plan = std::move(*plan);
    const std::vector<std::string> command = windows_split_arguments(exec.child_value("Command"));
    if (!command.empty()) registered.exporter = command.front();
    registered.registered = parse_iso_date_time(task.child("RegistrationInfo").child_value("Date"));
    return registered;
}

std::optional<SchtasksState> read_schtasks_csv(std::string_view output) {
    // The first line with fields: "HostName","TaskName","Next Run Time",
    // "Status","Logon Mode","Last Run Time","Last Result",... whatever the
    // PC's language; the positions are what tells them apart.
    std::istringstream lines{std::string(output)};
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> fields;
        std::string field;
        // `any` records that the line held a quoted field, which tells a CSV record from blank
        // lines and plain messages. Both flags start afresh on each line, so a record may not span
        // lines.
        bool quoted = false, any = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            if (c == '"') {
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    quoted = !quoted;
                    any = true;
                }
            } else if (c == ',' && !quoted) {
                fields.push_back(std::move(field));
                // A moved-from string has no guaranteed content, so it is emptied before the next
                // field is built.
                field.clear();
            } else {
                field += c;
            }
        }
        // The last field has no comma after it and would be lost without this.
        fields.push_back(std::move(field));
        // Index 6 is the highest one used below, so at least seven fields are needed.
        if (!any || fields.size() < 7) continue;
        return SchtasksState{fields[2], fields[3], fields[5], fields[6]};
    }
    return std::nullopt;
}

// --- Linux --------------------------------------------------------------------

std::string systemd_quote_argument(std::string_view argument) {
    std::string out = "\"";
    for (char c : argument) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '%':
                out += "%%";
                break;
            case '$':
                out += "$$";
                break;
            default:
                out += c;
        }
    }
    out += '"';
    return out;
}

std::string systemd_service_unit(const AutoExportPlan& plan, const AutoExportProgram& program) {
    std::string exec = systemd_quote_argument(program.exporter);
    for (const std::string& argument : auto_export_arguments(plan))
        exec += " " + systemd_quote_argument(argument);
    std::string folder;
    // WorkingDirectory= takes the rest of the line as one path, so blanks need no quotes, but %
    // specifiers are still expanded there and have to be doubled.
    for (char c : program.folder) folder += c == '%' ? std::string("%%") : std::string(1, c);
    return "[Unit]\n"
           "Description=Marendo: ดึงข้อมูลอัตโนมัติ\n"
           "\n"
           "[Service]\n"
           "Type=oneshot\n"
           "WorkingDirectory=" +
           folder +
           "\n"
           "ExecStart=" +
           exec + "\n";
}

// The first line is a comment to systemd and the registration date to read_systemd_units, which
// looks for it at the very start of the file. Persistent=true makes up for a run missed while the
// timer was not active, as StartWhenAvailable does on Windows.
std::string systemd_timer_unit(const AutoExportPlan& plan, const DateTime& registered) {
    return "# Marendo, registered " + timestamp_text(registered, StampStyle::iso) +
           "\n"
           "[Unit]\n"
           "Description=Marendo: ดึงข้อมูลอัตโนมัติทุกวัน\n"
           "\n"
           "[Timer]\n"
           "OnCalendar=*-*-* " +
           format_time_of_day(plan.hour, plan.minute) +
           ":00\n"
           "Persistent=true\n"
           "Unit=" +
           std::string(SYSTEMD_SERVICE) +
           "\n"
           "\n"
           "[Install]\n"
           "WantedBy=timers.target\n";
}

namespace {

// The value of the first line "key=..." of a unit file.
std::optional<std::string> unit_value(std::string_view unit, std::string_view key) {
    // Sections are ignored, which lets the same function read the output of systemctl show. The
    // character after the key must be '=', so ExecStart does not match a line ExecStartPre=. An
    // empty value is returned as an empty string, not as a missing key.
    std::istringstream lines{std::string(unit)};
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
            line[key.size()] == '=')
            return line.substr(key.size() + 1);
    }
    return std::nullopt;
}

// ExecStart= as systemd_quote_argument wrote it.
std::vector<std::string> systemd_split(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ') {
            ++i;
            continue;
        }
        std::string word;
        if (line[i] == '"') {
            ++i;
            while (i < line.size() && line[i] != '"') {
                // Skips the first character of an escape so that the second is taken literally: \"
                // gives a quote and %% gives %. A lone % or $ is kept as it is. Only the escapes
                // systemd_quote_argument writes are understood; others, such as \n, would lose
                // their meaning.
                if (line[i] == '\\' && i + 1 < line.size())
                    ++i;
                else if ((line[i] == '%' || line[i] == '$') && i + 1 < line.size() &&
                         line[i + 1] == line[i])
                    ++i;
                word += line[i++];
            }
            // Steps over the closing quote. If there was none, the index ends up one past the
            // size, which the loop condition still handles.
            ++i;
        } else {
            while (i < line.size() && line[i] != ' ') word += line[i++];
        }
        words.push_back(std::move(word));
    }
    return words;
}

}  // namespace

std::optional<RegisteredTask> read_systemd_units(std::string_view service, std::string_view timer) {
    const std::optional<std::string> exec = unit_value(service, "ExecStart");
    const std::optional<std::string> calendar = unit_value(timer, "OnCalendar");
    if (!exec || !calendar) return std::nullopt;
    std::vector<std::string> words = systemd_split(*exec);
    if (words.empty()) return std::nullopt;
    // A copy, because erasing the first word shifts the others into its place. What remains is the
    // argument list alone, as plan_from_arguments expects it.
    const std::string exporter = words.front();
    words.erase(words.begin());
    std::optional<AutoExportPlan> plan = plan_from_arguments(words);
    // "*-*-* HH:MM:00"
    const std::size_t blank = calendar->find(' ');
    // From "*-*-* 02:05:00" this takes the five characters after the blank, "02:05", and leaves
    // the seconds out.
    const auto time = blank == std::string::npos
                          ? std::nullopt
                          : parse_time_of_day(std::string_view(*calendar).substr(blank + 1, 5));
    if (!plan || !time) return std::nullopt;
    plan->hour = time->first;
    plan->minute = time->second;
    RegisteredTask registered{std::move(*plan), exporter, std::nullopt};
    const std::string_view mark = "# Marendo, registered ";
    if (timer.substr(0, mark.size()) == mark)
        registered.registered = parse_iso_date_time(timer.substr(mark.size()));
    return registered;
}

std::filesystem::path systemd_user_unit_dir(const std::filesystem::path& home,
                                            std::string_view xdg_config_home) {
    // The variable counts only as an absolute path, as systemd reads it.
    if (!xdg_config_home.empty() && xdg_config_home.front() == '/')
        return path_from_utf8(xdg_config_home) / "systemd" / "user";
    return home / ".config" / "systemd" / "user";
}

// systemd keeps unit files in memory, so this has to run after they are written or removed and
// before the timer is enabled.
std::vector<std::string> systemctl_daemon_reload() {
    return {"systemctl", "--user", "daemon-reload"};
}

// enable alone would take effect only when the user's systemd next starts; --now also starts the
// timer at once.
std::vector<std::string> systemctl_enable_timer() {
    return {"systemctl", "--user", "enable", "--now", std::string(SYSTEMD_TIMER)};
}

std::vector<std::string> systemctl_disable_timer() {
    return {"systemctl", "--user", "disable", "--now", std::string(SYSTEMD_TIMER)};
}

// Prints one key=value line per property, the form unit_value reads.
std::vector<std::string> systemctl_show_timer() {
    return {"systemctl", "--user", "show", std::string(SYSTEMD_TIMER),
            "--property=UnitFileState,NextElapseUSecRealtime"};
}

std::string crontab_line(const AutoExportPlan& plan, const AutoExportProgram& program) {
    // A crontab line is read by a shell: every argument in single quotes, and
    // % (a line break to cron) escaped.
    const auto quoted = [](std::string_view text) {
        // Nothing can be escaped inside shell single quotes, so a quote closes the string, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'.
        std::string out = "'";
        for (char c : text) {
            if (c == '\'')
                out += "'\\''";
            else if (c == '%')
                out += "\\%";
            else
                out += c;
        }
        return out + "'";
    };
    // Cron wants the minute before the hour, so 02:05 starts the line with "5 2". The && keeps the
    // exporter from running in another directory when the cd fails.
    std::string line = std::to_string(plan.minute) + " " + std::to_string(plan.hour) +
                       " * * * cd " + quoted(program.folder) + " && " + quoted(program.exporter);
    for (const std::string& argument : auto_export_arguments(plan)) line += " " + quoted(argument);
    return line;
}

// --- Registering ----------------------------------------------------------------

namespace {

// Drives schtasks and keeps no record of its own of whether the task exists: each call asks the
// system again, so changes made outside the program are seen.
class WindowsTaskScheduler final : public AutoExportScheduler {
public:
    // The task name uses the user without the domain: OFFICE\clerk gives "clerk". With no
    // backslash, rfind returns npos, npos + 1 wraps to 0 and the whole id is taken.
    WindowsTaskScheduler(CommandRunner& runner, AutoExportProgram program, std::string user_id,
                         std::filesystem::path scratch)
        : runner_(runner),
          program_(std::move(program)),
          user_id_(std::move(user_id)),
          task_(scheduled_task_name(user_id_.substr(user_id_.rfind('\\') + 1))),
          scratch_(std::move(scratch)) {}

    AutoExportState state() override {
        AutoExportState state;
        const CommandResult definition = runner_.run(schtasks_query_xml(task_));
        if (!definition.started) {
            state.problem = command_failure(definition, "schtasks");
            return state;
        }
        // schtasks ends with 1 when there is no such task; a task that is
        // there is printed whole (a scheduler that answers nothing, as
        // Wine's, has none to show either).
        if (!has_task_definition(definition)) return state;
        // Set before the definition is read, so a task that exists but cannot be understood shows
        // as on with no plan.
        state.on = true;
        state.task = read_task_scheduler_xml(definition.output);
        const CommandResult query = runner_.run(schtasks_query_state(task_));
        // A failure here costs only the next run time; the rest of the state stands.
        if (query.started && query.exit_code == 0) {
            if (const auto read = read_schtasks_csv(query.output)) state.next_run = read->next_run;
        }
        return state;
    }

    void turn_on(const AutoExportPlan& plan, const DateTime& now) override {
        std::random_device random;
        // The random number keeps two registrations running at the same time from writing over
        // each other's file.
        const std::filesystem::path file =
            scratch_ / ("marendo-task-" + std::to_string(random()) + ".xml");
        try {
            write_file_atomic(
                file, utf16le_with_bom(task_scheduler_xml(plan, program_, user_id_, now, now)));
        } catch (const std::exception& failure) {
            throw AutoExportError(describe_file_failure("ตั้งเวลาดึงข้อมูลอัตโนมัติไม่สำเร็จ", failure));
        }
        const CommandResult result = runner_.run(schtasks_create(task_, path_to_utf8(file)));
        // The file is needed only until schtasks has ended. It is removed before the result is
        // looked at, so a refused registration leaves none behind, and a failed removal does not
        // hide that result.
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        if (!result.started || result.exit_code != 0)
            throw AutoExportError("ตั้งเวลาดึงข้อมูลอัตโนมัติไม่สำเร็จ: " +
                                  command_failure(result, "schtasks"));
    }

    void turn_off() override {
        // Deleting a task that does not exist makes schtasks fail, so its absence is settled
        // first. If the query could not even start, the code goes on to the delete, whose failure
        // then becomes the error the user sees.
        const CommandResult query = runner_.run(schtasks_query_xml(task_));
        if (query.started && !has_task_definition(query)) return;  // no task: nothing to remove
        const CommandResult result = runner_.run(schtasks_delete(task_));
        if (!result.started || result.exit_code != 0)
            throw AutoExportError("ยกเลิกการดึงข้อมูลอัตโนมัติไม่สำเร็จ: " +
                                  command_failure(result, "schtasks"));
    }

private:
    // Held by reference: the runner has to outlive the scheduler.
    CommandRunner& runner_;
    AutoExportProgram program_;
    // Must stay declared before task_. Members are initialised in declaration order, and task_ is
    // computed from this member because the constructor's parameter has been moved from by then.
    std::string user_id_;
    std::string task_;
    std::filesystem::path scratch_;
};

// The registration is a pair of unit files in unit_dir_ plus the enabled state systemd keeps.
// systemctl answers whether it is on and when it runs next; the plan itself is read from the
// files.
class SystemdTimerScheduler final : public AutoExportScheduler {
public:
    SystemdTimerScheduler(CommandRunner& runner, AutoExportProgram program,
                          std::filesystem::path unit_dir)
        : runner_(runner), program_(std::move(program)), unit_dir_(std::move(unit_dir)) {}

    AutoExportState state() override {
        AutoExportState state;
        const CommandResult show = runner_.run(systemctl_show_timer());
        if (!show.started || show.exit_code != 0) {
            state.problem = command_failure(show, "systemctl --user");
            return state;
        }
        // Anything but "enabled" counts as off, including the empty value systemctl shows for a
        // unit it does not know.
        state.on = unit_value(show.output, "UnitFileState").value_or("") == "enabled";
        if (!state.on) return state;
        state.next_run = unit_value(show.output, "NextElapseUSecRealtime").value_or("");
        // If either file is missing or not in the expected form, the timer still shows as on, with
        // no plan.
        state.task = read_systemd_units(read_whole(unit_dir_ / std::string(SYSTEMD_SERVICE)),
                                        read_whole(unit_dir_ / std::string(SYSTEMD_TIMER)));
        return state;
    }

    void turn_on(const AutoExportPlan& plan, const DateTime& now) override {
        try {
            std::filesystem::create_directories(unit_dir_);
            write_file_atomic(unit_dir_ / std::string(SYSTEMD_SERVICE),
                              systemd_service_unit(plan, program_));
            write_file_atomic(unit_dir_ / std::string(SYSTEMD_TIMER),
                              systemd_timer_unit(plan, now));
        } catch (const std::exception& failure) {
            throw AutoExportError(describe_file_failure("ตั้งเวลาดึงข้อมูลอัตโนมัติไม่สำเร็จ", failure));
        }
        // The order matters: systemd must reload before it can enable the units just written. The
        // first command that fails ends the loop with its own message.
        for (const auto& command : {systemctl_daemon_reload(), systemctl_enable_timer()}) {
            const CommandResult result = runner_.run(command);
            if (!result.started || result.exit_code != 0)
                throw AutoExportError("ตั้งเวลาดึงข้อมูลอัตโนมัติไม่สำเร็จ: " +
                                      command_failure(result, "systemctl --user"));
        }
    }

    void turn_off() override {
        const std::filesystem::path timer = unit_dir_ / std::string(SYSTEMD_TIMER);
        std::error_code missing;
        // The timer file is what turn_on leaves behind, so without it there is nothing to disable
        // and systemctl is not called.
        if (!std::filesystem::exists(timer, missing)) return;
        const CommandResult result = runner_.run(systemctl_disable_timer());
        if (!result.started || result.exit_code != 0)
            throw AutoExportError("ยกเลิกการดึงข้อมูลอัตโนมัติไม่สำเร็จ: " +
                                  command_failure(result, "systemctl --user"));
        // The files go only after a successful disable, because systemctl needs the timer's
        // [Install] section to find the links to remove. From here on the timer is already off, so
        // failures to clean up are not reported.
        std::error_code ignored;
        std::filesystem::remove(timer, ignored);
        std::filesystem::remove(unit_dir_ / std::string(SYSTEMD_SERVICE), ignored);
        runner_.run(systemctl_daemon_reload());
    }

private:
    CommandRunner& runner_;
    AutoExportProgram program_;
    std::filesystem::path unit_dir_;
};

}  // namespace

// The result refers to `runner`, which the caller must keep alive. `scratch` is the folder where
// turn_on briefly puts the task's XML file, and it has to be writable.
std::unique_ptr<AutoExportScheduler> windows_task_scheduler(CommandRunner& runner,
                                                            AutoExportProgram program,
                                                            std::string user_id,
                                                            std::filesystem::path scratch) {
    return std::make_unique<WindowsTaskScheduler>(runner, std::move(program), std::move(user_id),
                                                  std::move(scratch));
}

// `unit_dir` should be a folder systemd searches for user units, such as the one
// systemd_user_unit_dir gives. turn_on creates it when it is missing.
std::unique_ptr<AutoExportScheduler> systemd_timer_scheduler(CommandRunner& runner,
                                                             AutoExportProgram program,
                                                             std::filesystem::path unit_dir) {
    return std::make_unique<SystemdTimerScheduler>(runner, std::move(program), std::move(unit_dir));
}

}  // namespace marendo
