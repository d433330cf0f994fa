/*
 * Reads and writes the JSON settings file and the table of event names, and works out the folders
 * they sit in. One strict reader sorts a file into missing, unusable or parsed; a parsed settings
 * file is then taken member by member, and a wrong value becomes a ConfigError that gathers its
 * place in the file on the way up. Saving turns the whole configuration into text, writes that to
 * a temporary file, moves an unparsable old file aside and renames the new one into place.
 * Protected passwords that could not be opened at load travel along and are written back.
 */
#include "marendo/config.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "marendo/datetime.hpp"
#include "marendo/files.hpp"
#include "marendo/secret.hpp"
#include "marendo/text.hpp"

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

fs::path find_app_dir() {
    std::error_code ec;
#ifdef _WIN32
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) break;
        // A path that does not fit is cut and the returned length then equals the buffer size, so
        // a smaller length proves the path is whole. Otherwise the buffer doubles, 260 to 520
        // characters and so on, and the call is repeated.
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

// Counts open brackets outside strings without building anything, so it can run before the parser.
// With a limit of 2, "[[1]]" passes and "[[[" fails at the third bracket. Whether brackets pair up
// correctly is left to the parser.
bool nesting_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth > 0 test above keeps a stray closing bracket from wrapping the unsigned
            // counter round to a huge value.
            --depth;
        }
    }
    return true;
}

// Missing and unusable both make load return the defaults, but save renames an unusable file
// before replacing it.
enum class FileState { missing, unusable, parsed };

struct JsonFile {
    FileState state = FileState::missing;
    Json value;
};

// A JSON file read as strict UTF-8 without a byte-order mark; anything that
// cannot be read or parsed is `unusable`.
JsonFile read_json_file(const fs::path& path) {
    JsonFile result;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // This test comes before the one on ec because a missing file may set ec as well, and would
    // then count as unusable.
    if (status.type() == fs::file_type::not_found) return result;
    // Set ahead of the checks so that each early return below reports unusable; parsed replaces it
    // at the very end.
    result.state = FileState::unusable;
    if (ec || fs::is_directory(status)) return result;
    std::ifstream in(path, std::ios::binary);
    if (!in) return result;
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return result;
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0 || !is_valid_utf8(bytes) ||
        !nesting_within(bytes, MAX_NESTING))
        return result;
    // With exceptions off, a syntax error comes back as a discarded value, which the next line
    // tests.
    Json value = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return result;
    result.state = FileState::parsed;
    result.value = std::move(value);
    return result;
}

// The error number arrives as an argument because clean-up calls made before the throw may change
// errno.
[[noreturn]] void throw_file_error(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Writes `text` to a fresh file at `path`, replacing whatever file had that name.
void write_new_file(const fs::path& path, const std::string& text) {
#ifdef _WIN32
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw_file_error("cannot create the settings file", path, errno ? errno : EIO);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes what is still buffered, so a failure that shows up that late, such as a full
    // disk, is seen by the test that follows.
    out.close();
    if (!out) {
        std::error_code ignored;
        fs::remove(path, ignored);
        throw_file_error("cannot write the settings file", path, errno ? errno : EIO);
    }
#else
    // Without Windows data protection the passwords are only scrambled, so the
    // file is for its owner alone. Unlinking first means an old file of that
    // name (or a link) never lends its permissions or target.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw_file_error("cannot replace the temporary settings file", path, errno);
    // O_EXCL makes the call fail if the name has come back since the unlink, even as a link, so
    // the bytes go to a file created here with mode 0600.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw_file_error("cannot create the settings file", path, errno);
    const char* data = text.data();
    std::size_t left = text.size();
    int error = 0;
    // write may take less than it was given: if 4096 of 5000 bytes are accepted, the next round
    // sends the remaining 904. A call interrupted by a signal is repeated with nothing advanced.
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    // close can report a delayed write failure. An earlier error is kept in preference, as it came
    // first.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlink(path.c_str());
        throw_file_error("cannot write the settings file", path, error);
    }
#endif
}

// A settings file that load could not parse is kept under another name rather
// than silently replaced.
void set_aside_unusable(const fs::path& path) {
    // The file is read again here, so the decision rests on its content at the time of saving and
    // not on an earlier load. A file that parses stays where it is and is replaced by the rename
    // in save.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || read_json_file(path).state != FileState::unusable) return;
    const DateTime now = now_local();
    char stamp[32];
    // Gives a suffix such as ".bad-20250314-090507", so names sort by time.
    std::snprintf(stamp, sizeof stamp, ".bad-%04d%02d%02d-%02d%02d%02d", now.year, now.month,
                  now.day, now.hour, now.minute, now.second);
    fs::path target = path;
    target += stamp;
    // A second file set aside within the same second gets "-2" after the stamp, the next one "-3".
    // If the existence test itself fails, it yields false and the loop ends.
    for (int n = 2; fs::exists(target, ec); ++n) {
        target = path;
        target += std::string(stamp) + "-" + std::to_string(n);
    }
    // This overload throws on failure, which makes save stop before it replaces the file that
    // could not be set aside.
    fs::rename(path, target);
}

// The result points into `object` and is valid while that value lives unchanged. A null pointer
// means the key is absent; a JSON null that is present gives a real pointer.
const Json* find_member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// "missing or a false value" gives the default; anything else must convert.
std::int64_t read_tuning(const Json& data, const char* key, std::int64_t fallback) {
    const Json* value = find_member(data, key);
    if (value == nullptr || !settings_value::truth_value(*value)) return fallback;
    return settings_value::read_whole_number(*value, key);
}

// Positions are counted from 1 for the reader, so index 0 is shown as 1.
std::string device_position(std::size_t index) {
    return "เครื่องลำดับที่ " + std::to_string(index + 1) + " ใน \"devices\": ";
}

}  // namespace

// --- program folder --------------------------------------------------------

fs::path app_dir() {
    // The first answer is kept for the life of the process; threads that call at the same moment
    // wait for that one initialisation.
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

// Works out the name alone; the folder is not created here.
fs::path default_output_dir() {
    static const fs::path path = app_dir() / "Export";
    return path;
}

// --- the settings file -----------------------------------------------------

AppConfig AppConfig::load(const fs::path& path) {
    AppConfig config;
    // Defaults are filled in first, so the early return for a missing or unusable file already
    // hands back a complete configuration.
    config.output_dir = path_to_utf8(default_output_dir());
    JsonFile file = read_json_file(path);
    if (file.state != FileState::parsed) return config;
    const Json& data = file.value;
    const std::string where = "อ่านไฟล์ตั้งค่า \"" + path_to_utf8(path) + "\" ไม่ได้: ";
    if (!data.is_object())
        throw ConfigError(where + "ไฟล์ต้องเป็นออบเจกต์ JSON แต่ในไฟล์เป็น " +
                          settings_value::describe(data));
    // Errors raised inside this block get the file name put in front once, by the handler at the
    // end. The check above adds it itself because it lies outside.
    try {
        if (const Json* devices = find_member(data, "devices")) {
            // An empty text or object stands for an empty list.
            const bool empty_stand_in = (devices->is_string() || devices->is_object()) &&
                                        !settings_value::truth_value(*devices);
            // An absent member leaves the list empty, but a JSON null, a number or a text with
            // content ends up here.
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
                        // Messages grow from the inside out: the field's own error, then the
                        // device's position, then the file's path.
                        throw ConfigError(device_position(i) + error.what());
                    }
                    const Json* stored = find_member(element, "password");
                    // An empty password beside a stored text with the protection prefix is taken
                    // as one that could not be opened. emplace keeps the first text if two entries
                    // share host, port and user name. This must run before the device is moved
                    // into the list.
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
        if (const Json* format = find_member(data, "format")) {
            try {
                config.format = FormatSettings::from_dict(*format);
            } catch (const ConfigError& error) {
                // When "format" is itself not an object, the error goes on unchanged to the outer
                // handler. The prefix below is for a fault in one of its members.
                if (!format->is_object()) throw;
                throw ConfigError(std::string("ใน \"format\": ") + error.what());
            }
        }
        if (const Json* output_dir = find_member(data, "output_dir");
            output_dir && settings_value::truth_value(*output_dir))
            config.output_dir = settings_value::read_text(*output_dir, "output_dir");
        // These fallbacks repeat the initial values in AppConfig, which apply when there is no
        // usable file. Change both together, or a missing member and a missing file will give
        // different settings.
        config.page_size = read_tuning(data, "page_size", 30);
        config.timeout = read_tuning(data, "timeout", 15);
        config.last_days = read_tuning(data, "last_days", 1);
        config.parallel_terminals = read_tuning(data, "parallel_terminals", 4);
        // Only a convenience: a value that is not text is passed over rather
        // than refusing the whole file.
        for (auto [member, target] :
             {std::pair{"last_start", &config.last_start}, std::pair{"last_end", &config.last_end}})
            if (const Json* value = find_member(data, member); value && value->is_string())
                *target = value->get<std::string>();
    } catch (const ConfigError& error) {
        throw ConfigError(where + error.what());
    }
    return config;
}

std::string AppConfig::to_text() const {
    Json root = Json::object();
    root["app"] = std::string(APP_NAME);
    root["version"] = std::string(APP_VERSION);
    Json device_list = Json::array();
    for (const Device& device : devices) {
        Json object = device.to_dict();
        // A password typed since the load wins over the kept text. The lookup uses the current
        // host, port and user name, so changing one of them means the old text is no longer found.
        if (device.password.empty()) {
            const auto kept = unreadable_passwords.find(
                std::make_tuple(device.host, device.port, device.username));
            if (kept != unreadable_passwords.end()) object["password"] = kept->second;
        }
        device_list.push_back(std::move(object));
    }
    root["devices"] = std::move(device_list);
    root["format"] = format.to_dict();
    root["output_dir"] = output_dir;
    root["page_size"] = page_size;
    root["timeout"] = timeout;
    root["last_days"] = last_days;
    root["parallel_terminals"] = parallel_terminals;
    root["last_start"] = last_start;
    root["last_end"] = last_end;
    // Text that is not valid UTF-8 cannot be written as JSON; U+FFFD stands in.
    std::string text = root.dump(2, ' ', false, Json::error_handler_t::replace);
#ifdef _WIN32
    std::string crlf;
    crlf.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        // Line breaks inside values are escaped by dump, so each raw '\n' here belongs to the
        // layout and can take a '\r' without altering a value.
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    text = std::move(crlf);
#endif
    return text;
}

void AppConfig::save(const fs::path& path) const {
    // The text is built before the disk is touched, so a failure here leaves no trace in the
    // folder.
    const std::string text = to_text();
    // A bare file name has an empty parent, which create_directories must not be given.
    if (const fs::path folder = path.parent_path(); !folder.empty()) fs::create_directories(folder);
    // The temporary file stands in the same folder as the target, so the rename need not cross
    // file systems.
    fs::path temporary = path;
    temporary += ".tmp";
    write_new_file(temporary, text);
    try {
        // The old file is moved only once its replacement has been written in full. The rename
        // after it also replaces a parsable file still at `path`.
        set_aside_unusable(path);
        fs::rename(temporary, path);
    } catch (...) {
        std::error_code ignored;
        // The error_code form keeps a failed clean-up from taking the place of the exception being
        // passed on.
        fs::remove(temporary, ignored);
        throw;
    }
}

// --- event names -----------------------------------------------------------

EventNames load_event_names(const fs::path& path) {
    // A file that is missing, unusable or not an object gives an empty table without an error.
    // {"a": "Door", "b": 12} gives the texts Door and 12.
    EventNames names;
    const JsonFile file = read_json_file(path);
    if (file.state != FileState::parsed || !file.value.is_object()) return names;
    for (const auto& [key, value] : file.value.items()) {
        if (value.is_string())
            names[key] = value.get<std::string>();
        else
            // Whole numbers give their decimal text; other values their JSON text.
            names[key] = settings_value::json_text(value);
    }
    return names;
}

}  // namespace marendo
