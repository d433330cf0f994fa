/*
 * Reads and writes the program's JSON settings and its table of event names, in the folder of the
 * running executable. Both kinds of file come in through one reader, which tells a missing file
 * from an unusable one: missing gives defaults or an empty table, unusable becomes a Thai reason.
 * Loading settings checks value by value and keeps the parsed tree, so that a later save can merge
 * it back with the current values. A save renders the text first, copies a damaged predecessor
 * aside, writes a temporary file beside the target and then moves it into place. An unusable
 * settings file throws, while an unusable event-name file is reported as a line of text.
 */
#include "marendo/base/config.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "marendo/base/datetime.hpp"
#include "marendo/base/files.hpp"
#include "marendo/base/secret.hpp"
#include "marendo/base/text.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace marendo {

namespace fs = std::filesystem;

namespace {

// Asks the system for the path of the executable and gives its folder. When that fails, the
// working folder is used, and "." if even that cannot be read, so the caller gets a path in every
// case.
fs::path find_app_dir() {
    std::error_code ec;
#ifdef _WIN32
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) break;
        // A path that does not fit is cut off and the call returns the full buffer size, so only a
        // length below the size proves the path is whole. The buffer then doubles, from 260 to 520
        // characters and on, until it is.
        if (length < buffer.size()) {
            buffer.resize(length);
            return fs::path(buffer).parent_path();
        }
        buffer.resize(buffer.size() * 2);
    }
#else
    const fs::path executable = fs::canonical("/proc/self/exe", ec);
    if (!ec) return executable.parent_path();
#endif
    // Without a way to find the executable the working folder at start stands in.
    const fs::path current = fs::current_path(ec);
    return ec ? fs::path(".") : current;
}

// Copying, comparing and writing JSON values recurse once per level of
// nesting; a hand-made file nested deeper than this is treated as unreadable
// rather than allowed to exhaust the stack.
constexpr std::size_t MAX_NESTING = 512;

// One pass that counts open brackets without recursing, so the check itself cannot exhaust the
// stack. With a limit of 1, "[[1]]" fails at its second bracket. Whether brackets match is left to
// the parser.
bool nesting_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            // The character after a backslash is skipped whatever it is, so an escaped quote does
            // not end the string. Brackets inside a string are text and do not count as nesting.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // A closing bracket without an opener leaves the depth at 0, as the unsigned counter
            // would otherwise wrap to a huge value.
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// Missing and unusable are kept apart because callers treat them differently: a missing file is
// normal and gives defaults, an unusable one has to be reported.
enum class FileState { missing, unusable, parsed };

// Starts out as missing, so a reader that returns early without touching it reports exactly that.
// The value counts only in the parsed state and the reason only in the unusable one.
struct JsonFile {
    FileState state = FileState::missing;
    Json value;
    std::string reason;  // why it is unusable, in Thai
};

// Settings files are small; anything this large is not ours.
constexpr std::uintmax_t MAX_FILE_BYTES = 64u << 20;

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

JsonFile unusable(std::string reason) {
    JsonFile result;
    result.state = FileState::unusable;
    result.reason = std::move(reason);
    return result;
}

// Takes an errno value. Callers must pass it before another library call can overwrite errno, or
// save it first as the read loop does.
std::string reason_of(int error) {
    return system_reason(std::error_code(error, std::generic_category()));
}

const char* const NOT_A_FILE = "ไม่ใช่ไฟล์ธรรมดา (เช่น named pipe หรืออุปกรณ์)";
const char* const TOO_LARGE = "ไฟล์ใหญ่เกินไป";

// The whole file, or why not. Anything but a regular file is refused before
// it is opened, so a named pipe never blocks the read.
std::optional<std::string> read_bytes(const fs::path& path, JsonFile& result) {
    // An empty result has two meanings, told apart by `result`: left untouched the file is
    // missing, otherwise it holds the unusable state and its reason.
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // Tested before the error code, since a status call may also set the code for a name that does
    // not exist, and that must not count as a failure to open.
    if (status.type() == fs::file_type::not_found) return std::nullopt;
    if (ec) {
        result = unusable("เปิดไฟล์ไม่ได้ (" + system_reason(ec) + ")");
        return std::nullopt;
    }
    if (fs::is_directory(status)) {
        result = unusable("เป็นโฟลเดอร์ ไม่ใช่ไฟล์");
        return std::nullopt;
    }
    if (!fs::is_regular_file(status)) {
        result = unusable(NOT_A_FILE);
        return std::nullopt;
    }
    std::string bytes;
#ifdef _WIN32
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // A failed stream open need not set errno, so EACCES stands in when it is 0 and the
        // message still carries a reason.
        result = unusable("เปิดไฟล์ไม่ได้ (" + reason_of(errno ? errno : EACCES) + ")");
        return std::nullopt;
    }
    // The size is looked at before anything is read, so a huge file is refused without being
    // loaded. If the size cannot be had, reading goes on.
    const std::uintmax_t size = fs::file_size(path, ec);
    if (!ec && size > MAX_FILE_BYTES) {
        result = unusable(TOO_LARGE);
        return std::nullopt;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        result = unusable("อ่านไฟล์ไม่ได้ (" + reason_of(EIO) + ")");
        return std::nullopt;
    }
#else
    // Non-blocking, and looked at again once open: the name may have been
    // given to a pipe since the look above.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        result = unusable("เปิดไฟล์ไม่ได้ (" + reason_of(errno) + ")");
        return std::nullopt;
    }
    struct stat info {};
    // fstat looks at the opened descriptor, not the name, so its answer holds for the very file
    // that is read below.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        result = unusable(NOT_A_FILE);
        return std::nullopt;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            // A signal interrupted the call before any data came; this is no failure and the read
            // is simply tried again.
            if (errno == EINTR) continue;
            // Saved first, because close may change errno before the message is built.
            const int error = errno;
            ::close(fd);
            result = unusable("อ่านไฟล์ไม่ได้ (" + reason_of(error) + ")");
            return std::nullopt;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
        // Checked after each block rather than once at the start, so a file that grows while it is
        // read is still stopped. At most 64 KiB beyond the limit is ever held.
        if (bytes.size() > MAX_FILE_BYTES) {
            ::close(fd);
            result = unusable(TOO_LARGE);
            return std::nullopt;
        }
    }
    ::close(fd);
#endif
    return bytes;
}

// Where a parse stopped: the line and the character on it, both from 1.
std::string position_of(std::string_view text, std::size_t byte) {
    byte = std::min(byte, text.size());
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < byte; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so a Thai
            // letter of three bytes moves the column by one. An error on the line break itself
            // leaves column 0, which is shown as 1.
            column = 0;
        } else if ((c & 0xC0) != 0x80) {
            ++column;
        }
    }
    return "บรรทัด " + std::to_string(line) + " ตัวอักษรที่ " +
           std::to_string(std::max<std::size_t>(column, 1));
}

// A JSON file read as strict UTF-8; a leading byte-order mark (Notepad writes
// one) is skipped. Anything that cannot be read or parsed is `unusable`, with
// the reason.
JsonFile read_json_file(const fs::path& path) {
    // The checks run from cheap to costly and each one gives its own reason: empty, wrong
    // encoding, too deep, and then the parse. The view points into `bytes`, which must outlive it.
    JsonFile result;
    const std::optional<std::string> bytes = read_bytes(path, result);
    if (!bytes) return result;
    std::string_view text = *bytes;
    if (text.substr(0, BYTE_ORDER_MARK.size()) == BYTE_ORDER_MARK)
        text.remove_prefix(BYTE_ORDER_MARK.size());
    if (trim_white_space(text).empty()) return unusable("ไฟล์ว่างเปล่า");
    if (!is_valid_utf8(text)) return unusable("มีข้อความที่ไม่ใช่ UTF-8 (บันทึกไฟล์เป็น UTF-8)");
    if (!nesting_within(text, MAX_NESTING))
        return unusable("ข้อมูลซ้อนกันลึกเกิน " + std::to_string(MAX_NESTING) + " ชั้น");
    try {
        result.value = Json::parse(text);
    } catch (const Json::parse_error& error) {
        // The parser reports a position one past the last byte when the text ends too early, so
        // this case is a cut-off file and not a wrong character.
        if (error.byte > text.size()) return unusable("ข้อมูล JSON จบไม่ครบ (ไฟล์อาจถูกตัดขาด)");
        return unusable("ไม่ใช่ JSON ที่ถูกต้อง ที่" + position_of(text, error.byte));
    } catch (const Json::exception&) {
        return unusable("ไม่ใช่ JSON ที่ถูกต้อง");
    }
    result.state = FileState::parsed;
    return result;
}

[[noreturn]] void throw_file_error(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Writes `text` to a fresh file at `path`, replacing whatever file had that
// name, and flushes it to the disk.
void write_new_file(const fs::path& path, const std::string& text) {
#ifdef _WIN32
    std::error_code ignored;
    fs::remove(path, ignored);
    std::FILE* file = _wfopen(path.c_str(), L"wb");
    if (file == nullptr)
        throw_file_error("cannot create the settings file", path, errno ? errno : EIO);
    std::error_code error;
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file) != text.size())
        error = std::error_code(errno ? errno : EIO, std::generic_category());
    // Only tried when the write went well, and the first error is the one kept. The close is
    // checked too, since buffered data may fail to reach the file as late as that.
    if (!error) error = flush_to_disk(file);
    if (std::fclose(file) != 0 && !error)
        error = std::error_code(errno ? errno : EIO, std::generic_category());
    if (error) {
        fs::remove(path, ignored);
        throw fs::filesystem_error("cannot write the settings file", path, error);
    }
#else
    // Without Windows data protection the passwords are only scrambled, so the
    // file is for its owner alone. Unlinking first means an old file of that
    // name (or a link) never lends its permissions or target.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw_file_error("cannot replace the temporary settings file", path, errno);
    // O_EXCL makes the open fail if something took the name again after the unlink, so the text
    // cannot land in a file or link made by someone else. Mode 0600 applies because the file is
    // new.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw_file_error("cannot create the settings file", path, errno);
    const char* data = text.data();
    std::size_t left = text.size();
    int error = 0;
    while (left > 0) {
        // A write may take fewer bytes than asked, so the pointer and the remainder move on by
        // what was written until nothing is left.
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    // On the disk before the rename: a power cut must not leave the name on
    // an empty file.
    while (error == 0 && ::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        // Some file systems do not support syncing and answer with these two codes; the data is
        // written all the same, so the save goes on.
        if (errno != EINVAL && errno != EROFS) error = errno;
        break;
    }
    if (::close(fd) != 0 && error == 0) error = errno;
    // A half-written file is removed before the throw, so no partial temporary stays behind. The
    // error was saved earlier, so the unlink cannot disturb it.
    if (error != 0) {
        ::unlink(path.c_str());
        throw_file_error("cannot write the settings file", path, error);
    }
#endif
}

// The pointer refers into the object itself and is valid as long as that object is neither changed
// nor destroyed. A null result means the member is absent, which differs from a member holding
// JSON null.
const Json* find_member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// "missing or a false value" gives the default; anything else must convert
// and lie in [low, high].
std::int64_t read_tuning(const Json& data, const char* key, std::int64_t fallback,
                         std::int64_t low = std::numeric_limits<std::int64_t>::min(),
                         std::int64_t high = std::numeric_limits<std::int64_t>::max()) {
    // The order matters: a false value takes the fallback before any range check, so it is not
    // refused as out of range. A number outside the range throws instead of being moved to the
    // nearest bound.
    const Json* value = find_member(data, key);
    if (value == nullptr || !settings_value::truth_value(*value)) return fallback;
    const std::int64_t number = settings_value::read_whole_number(*value, key);
    if (number < low || number > high)
        throw ConfigError("\"" + std::string(key) + "\" ต้องเป็นจำนวนเต็ม " + std::to_string(low) +
                          " ถึง " + std::to_string(high) + " แต่ในไฟล์เป็น " +
                          settings_value::describe(*value));
    return number;
}

// "all" in any letter case, or a number as read_tuning reads it.
std::int64_t read_parallel_terminals(const Json& data) {
    const Json* value = find_member(data, "parallel_terminals");
    if (value != nullptr && value->is_string()) {
        // The comparison works on a trimmed copy with ASCII letters lowered, so " ALL " matches.
        // Any other text goes on to read_tuning, which converts it or throws.
        std::string text(trim_white_space(value->get_ref<const std::string&>()));
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (text == ALL_TERMINALS_TEXT) return ALL_TERMINALS;
    }
    return read_tuning(data, "parallel_terminals", ALL_TERMINALS);
}

// Indexes count from 0 but the user counts terminals from 1, so index 0 is reported as terminal 1.
std::string device_position(std::size_t index) {
    return "เครื่องลำดับที่ " + std::to_string(index + 1) + " ใน \"devices\": ";
}

}  // namespace

// --- program folder --------------------------------------------------------

fs::path app_dir() {
    // The static is set once, on the first call, even with several threads. Where the working
    // folder stands in, a later change of that folder therefore does not move the settings.
    static const fs::path dir = find_app_dir();
    return dir;
}

fs::path config_path() {
    static const fs::path path = app_dir() / "config.json";
    return path;
}

fs::path event_names_path() {
    static const fs::path path = app_dir() / "event_names.json";
    return path;
}

fs::path default_output_dir() {
    static const fs::path path = app_dir() / "Export";
    return path;
}

// --- the settings file -----------------------------------------------------

SettingsFileError::SettingsFileError(const fs::path& path, std::string reason,
                                     std::string_view title)
    : ConfigError(std::string(title) + ": " + path_to_utf8(path) + " — " + reason),
      path_(path),
      reason_(std::move(reason)) {}

// Gives nothing when the size or time cannot be read, as for a missing file. Something there that
// is not a regular file gets size 0 and its time.
std::optional<FileStamp> file_stamp(const fs::path& path) {
    std::error_code ec;
    FileStamp stamp;
    stamp.size = fs::is_regular_file(path, ec) ? fs::file_size(path, ec) : 0;
    if (ec) return std::nullopt;
    stamp.changed = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return stamp;
}

AppConfig AppConfig::defaults() {
    AppConfig config;
    config.output_dir = path_to_utf8(default_output_dir());
    return config;
}

// Starts from the defaults and replaces them member by member, so whatever the file lacks keeps
// its default. The record is returned only when every check has passed; a throw hands the caller
// nothing half-filled.
AppConfig AppConfig::load(const fs::path& path) {
    AppConfig config = defaults();
    JsonFile file = read_json_file(path);
    if (file.state == FileState::missing) return config;
    // Thrown outside the try block below, so its message, which already names the file, does not
    // get the prefix a second time.
    if (file.state == FileState::unusable) throw SettingsFileError(path, file.reason);
    const Json& data = file.value;
    const std::string where = "อ่านไฟล์ตั้งค่าไม่ได้: " + path_to_utf8(path) + " — ";
    if (!data.is_object())
        throw ConfigError(where + "ไฟล์ต้องเป็นออบเจกต์ JSON แต่ในไฟล์เป็น " +
                          settings_value::describe(data));
    try {
        if (const Json* devices = find_member(data, "devices")) {
            // An empty text or object stands for an empty list.
            const bool empty_stand_in = (devices->is_string() || devices->is_object()) &&
                                        !settings_value::truth_value(*devices);
            if (!empty_stand_in && !devices->is_array())
                settings_value::fail("devices", "รายการ (JSON array)", *devices);
            if (devices->is_array()) {
                for (std::size_t i = 0; i < devices->size(); ++i) {
                    const Json& element = (*devices)[i];
                    if (!element.is_object())
                        throw ConfigError(device_position(i) + "ต้องเป็นออบเจกต์ JSON แต่ในไฟล์เป็น " +
                                          settings_value::describe(element));
                    Device device;
                    try {
                        device = Device::from_dict(element);
                    } catch (const ConfigError& error) {
                        // Messages are built from the inside out: the terminal's position is put
                        // before the reason here, and the outer handler puts the file's path
                        // before both.
                        throw ConfigError(device_position(i) + error.what());
                    }
                    const Json* stored = find_member(element, "password");
                    // An empty password beside a stored text with the protection prefix means it
                    // could not be unprotected here. The stored text is kept under host, port and
                    // user name, and to_text puts it back. When two terminals share all three, the
                    // first text stays.
                    if (device.password.empty() && stored && stored->is_string() &&
                        stored->get_ref<const std::string&>().rfind(SecretInternals::DPAPI_PREFIX,
                                                                    0) == 0)
                        config.unreadable_passwords.emplace(
                            std::make_tuple(device.host, device.port, device.username),
                            stored->get<std::string>());
                    config.devices.push_back(std::move(device));
                }
            }
        }
        // A file without a format was written before the payroll defaults:
        // it keeps the format it had.
        config.format = FormatSettings::from_dict(Json::object());
        if (const Json* format = find_member(data, "format")) {
            try {
                config.format = FormatSettings::from_dict(*format);
            } catch (const ConfigError& error) {
                // The prefix is added only for a fault inside the object; when the whole member
                // has the wrong type, the error passes on unchanged.
                if (!format->is_object()) throw;
                throw ConfigError(std::string("ใน \"format\": ") + error.what());
            }
        }
        if (const Json* output_dir = find_member(data, "output_dir");
            output_dir && settings_value::truth_value(*output_dir))
            config.output_dir = settings_value::read_text(*output_dir, "output_dir");
        // Values out of range stop the load: a timeout of 5000 lies above 3600 and throws, while a
        // file without the member gets 15.
        config.page_size = read_tuning(data, "page_size", 30, 1, MAX_PAGE_SIZE);
        config.timeout = read_tuning(data, "timeout", 15, 1, MAX_TIMEOUT);
        config.last_days = read_tuning(data, "last_days", 1, 0, MAX_LAST_DAYS);
        config.parallel_terminals = read_parallel_terminals(data);
        // Only a convenience: a value that is not text is passed over rather
        // than refusing the whole file.
        for (auto [member, target] :
             {std::pair{"last_start", &config.last_start}, std::pair{"last_end", &config.last_end}})
            if (const Json* value = find_member(data, member); value && value->is_string())
                *target = value->get<std::string>();
    } catch (const ConfigError& error) {
        throw ConfigError(where + error.what());
    }
    // Must stay the last use of the file's tree, because `data` and the member pointers above
    // refer into it and the move empties it.
    config.stored = std::move(file.value);
    return config;
}

// Builds the tree from the current fields, then merges it over what the file held. It touches no
// file and leaves the record unchanged.
std::string AppConfig::to_text() const {
    Json root = Json::object();
    root["app"] = std::string(APP_NAME);
    root["version"] = std::string(APP_VERSION);
    Json device_list = Json::array();
    for (const Device& device : devices) {
        Json object = device.to_dict();
        // A password entered since the load wins; the kept text is used only while the field is
        // still empty. Changing the host, port or user name also changes the key, so the old text
        // is not carried over to another account.
        if (device.password.empty()) {
            const auto kept = unreadable_passwords.find(
                std::make_tuple(device.host, device.port, device.username));
            if (kept != unreadable_passwords.end()) object["password"] = kept->second;
        }
        device_list.push_back(std::move(object));
    }
    root["devices"] = std::move(device_list);
    Json format_object = format.to_dict();
    if (const Json* stored_format = find_member(stored, "format"))
        format_object = settings_value::merge_members(*stored_format, std::move(format_object), {});
    root["format"] = std::move(format_object);
    root["output_dir"] = output_dir;
    root["page_size"] = page_size;
    root["timeout"] = timeout;
    root["last_days"] = last_days;
    // The largest 64-bit number marks "all" in memory and is written as the word, which
    // read_parallel_terminals turns back into the same mark. Other values are written as plain
    // numbers.
    if (parallel_terminals == ALL_TERMINALS)
        root["parallel_terminals"] = std::string(ALL_TERMINALS_TEXT);
    else
        root["parallel_terminals"] = parallel_terminals;
    root["last_start"] = last_start;
    root["last_end"] = last_end;
    // Members Marendo does not know stay where the file had them.
    root = settings_value::merge_members(stored, std::move(root), {});
    // Text that is not valid UTF-8 cannot be written as JSON; U+FFFD stands in.
    std::string text = root.dump(2, ' ', false, Json::error_handler_t::replace);
#ifdef _WIN32
    std::string crlf;
    // Leaves room for one added character in every 16, so 1600 bytes reserve 1700. This is only a
    // guess to spare reallocations; the string still grows if there are more line breaks.
    crlf.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    text = std::move(crlf);
#endif
    return text;
}

std::optional<fs::path> keep_damaged_settings(const fs::path& path,
                                              const std::optional<FileStamp>& told) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;  // nothing there, or nothing to copy
    // An equal stamp means this very file was already reported and copied. If it was changed
    // since, size or time differs and it is examined again.
    if (told && file_stamp(path) == told) return std::nullopt;
    // Loading serves as the test, so damaged means exactly what load refuses, which includes a
    // single value out of range in otherwise valid JSON.
    try {
        (void)AppConfig::load(path);
        return std::nullopt;  // loads: not damaged
    } catch (const ConfigError&) {}
    const DateTime now = now_local();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, ".bad-%04d%02d%02d-%02d%02d%02d", now.year, now.month,
                  now.day, now.hour, now.minute, now.second);
    fs::path target = path;
    target += stamp;
    // A name already taken, even by a link that leads nowhere, is passed over: a second copy
    // within the same second gets "-2", the next "-3".
    for (int n = 2; fs::exists(fs::symlink_status(target, ec)); ++n) {
        target = path;
        target += std::string(stamp) + "-" + std::to_string(n);
    }
    // A copy, flushed like every file we write; the original stays until the
    // save replaces it in one step.
    JsonFile unused;
    // Fails when the file cannot be read at all. The throw that follows ends the save before the
    // original is replaced, so content that could not be copied is not lost.
    const std::optional<std::string> bytes = read_bytes(path, unused);
    if (!bytes)
        throw fs::filesystem_error("cannot copy the damaged settings file", path,
                                   std::make_error_code(std::errc::permission_denied));
    if (!write_file_new(target, *bytes))
        throw fs::filesystem_error("cannot copy the damaged settings file", target,
                                   std::make_error_code(std::errc::file_exists));
    return target;
}

void AppConfig::save(const fs::path& path) const {
    // The order protects the old file: the text is complete before the disk is touched, the
    // damaged copy exists before anything is replaced, and the new file is fully written before
    // the move.
    const std::string text = to_text();
    if (const fs::path folder = path.parent_path(); !folder.empty()) fs::create_directories(folder);
    keep_damaged_settings(path, told_damage);
    // The temporary lies in the same folder as the target, so the move need not cross from one
    // file system to another.
    fs::path temporary = path;
    temporary += ".tmp";
    try {
        write_new_file(temporary, text);
    } catch (const fs::filesystem_error& error) {
        // The user knows the settings file, not our temporary beside it.
        throw fs::filesystem_error(error.what(), path, error.code());
    }
    try {
        move_into_place(temporary, path);
    } catch (...) {
        // The cleanup uses an error code so that a failed removal cannot replace the exception
        // being passed on.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

// --- event names -----------------------------------------------------------

EventNamesFile read_event_names(const fs::path& path) {
    EventNamesFile result;
    const JsonFile file = read_json_file(path);
    if (file.state == FileState::missing) return result;
    // The exception is built only for its formatted text and is not thrown. The names are still
    // empty at each place this is called, so the caller gets an empty table and a reason.
    const auto problem = [&](const std::string& reason) {
        result.problem =
            SettingsFileError(path, reason + " ใช้ชื่อเหตุการณ์เริ่มต้นแทน", "อ่านไฟล์ชื่อเหตุการณ์ไม่ได้").what();
        return result;
    };
    if (file.state == FileState::unusable) return problem(file.reason);
    if (!file.value.is_object())
        return problem("ไฟล์ต้องเป็นออบเจกต์ JSON แต่ในไฟล์เป็น " + settings_value::describe(file.value));
    // Each member becomes one entry, and a value that is not text is converted, so one odd value
    // does not cost the user the rest of the table.
    for (const auto& [key, value] : file.value.items()) {
        if (value.is_string())
            result.names[key] = value.get<std::string>();
        else
            // Whole numbers give their decimal text; other values their JSON text.
            result.names[key] = settings_value::json_text(value);
    }
    return result;
}

// Drops the reason, so a caller that must tell the user about an unusable file has to call
// read_event_names.
EventNames load_event_names(const fs::path& path) {
    return read_event_names(path).names;
}

}  // namespace marendo
