#include "marendo/base/files.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <utility>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace marendo {

namespace fs = std::filesystem;

namespace {

std::string random_suffix() {
    static thread_local std::mt19937_64 engine{[] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device() ^
               static_cast<std::uint64_t>(
                   std::chrono::steady_clock::now().time_since_epoch().count());
    }()};
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(engine()));
    return buffer;
}

std::FILE* open_exclusive(const fs::path& path) {
#ifdef _WIN32
    // Not _wfopen with "wbx": the msvcrt.dll that MinGW-built programs use
    // does not know the "x" mode and refuses every such call (EINVAL), so no
    // file could ever be written. _O_EXCL works with every Windows C runtime.
    const int fd =
        _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE* file = _fdopen(fd, "wb");
    if (file == nullptr) {
        const int error = errno;
        _close(fd);
        _wunlink(path.c_str());
        errno = error;
    }
    return file;
#else
    return std::fopen(path.c_str(), "wbx");
#endif
}

// The leading dot of a temporary name hides it on Linux; Windows shows it
// unless it is marked hidden. The mark is taken off again just before the
// file takes its real name (shown_again). Both are courtesies to the clerk's
// file manager: a failure changes nothing.
void mark_hidden([[maybe_unused]] const fs::path& path, [[maybe_unused]] bool hidden = true) {
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    const DWORD wanted = hidden ? (attributes | FILE_ATTRIBUTE_HIDDEN)
                                : (attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN));
    if (wanted != attributes) SetFileAttributesW(path.c_str(), wanted);
#endif
}

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

fs::path path_from_utf8(std::string_view text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string path_to_utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

namespace {

// A fresh temporary file beside `target`, open for writing. A failure names
// `target`, which is what the user asked for.
std::FILE* create_temporary(const fs::path& target, fs::path& temp) {
    const fs::path folder = target.parent_path();
    const std::string name = path_to_utf8(target.filename());

    // A fresh name that nobody else holds: created exclusively, so two writers
    // never share a temporary file.
    std::FILE* file = nullptr;
    for (int attempt = 0; attempt < 8 && !file; ++attempt) {
        temp = folder / path_from_utf8("." + name + "." + random_suffix() + ".tmp");
        file = open_exclusive(temp);
        if (!file && errno != EEXIST) fail("cannot create file", target, errno);
    }
    if (!file) fail("cannot create file", target, EEXIST);
    // The leading dot hides the file on Linux only; Windows needs the mark.
    mark_hidden(temp);
    return file;
}

// Closes `file` (flushed to the disk first when `durable`): the failure, or
// an empty code.
std::error_code close_file(std::FILE* file, bool durable) {
    std::error_code error;
    // On the disk before the rename: otherwise a power cut can leave the new
    // name on an empty file.
    if (durable) error = flush_to_disk(file);
    if (std::fclose(file) != 0 && !error) error = std::error_code(errno, std::generic_category());
    return error;
}

// The bytes in a fresh temporary file beside `target`, closed; its path.
fs::path write_temporary(const fs::path& target, std::string_view bytes) {
    fs::path temp;
    std::FILE* file = create_temporary(target, temp);
    const bool written =
        bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    std::error_code error;
    if (!written) error = std::error_code(errno ? errno : EIO, std::generic_category());
    const std::error_code closed = close_file(file, true);
    if (!error) error = closed;
    if (error) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw fs::filesystem_error("cannot write file", target, error);
    }
    return temp;
}

bool is_hex_digits(std::string_view text) {
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Our temporary names: "." + a name + "." + 16 hex digits + ".tmp".
bool is_our_temporary(std::string_view name) {
    constexpr std::string_view tail = ".tmp";
    constexpr std::size_t hex = 16;
    if (name.size() < 1 + 1 + 1 + hex + tail.size() || name.front() != '.' ||
        name.substr(name.size() - tail.size()) != tail)
        return false;
    const std::size_t digits = name.size() - tail.size() - hex;
    return name[digits - 1] == '.' && is_hex_digits(name.substr(digits, hex));
}

// Each folder is swept once per program run, at its first write.
void sweep_once(const fs::path& folder) {
    // Never destroyed: a detached worker may still write while the program
    // exits.
    static auto* const mutex = new std::mutex;
    static auto* const swept = new std::set<fs::path>;
    {
        std::lock_guard lock(*mutex);
        if (!swept->insert(folder.empty() ? fs::path(".") : folder).second) return;
    }
    remove_stale_temporaries(folder.empty() ? fs::path(".") : folder);
}

void sync_folder(const fs::path& folder) {
    // Best effort: the rename is done; some file systems cannot flush a
    // folder and say so, which must not turn a written file into a failure.
#ifdef _WIN32
    HANDLE handle = CreateFileW(folder.empty() ? L"." : folder.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return;
    FlushFileBuffers(handle);
    CloseHandle(handle);
#else
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
#endif
}

}  // namespace

std::error_code flush_to_disk(std::FILE* file) {
    if (std::fflush(file) != 0) return std::error_code(errno, std::generic_category());
#ifdef _WIN32
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (handle == INVALID_HANDLE_VALUE || !FlushFileBuffers(handle))
        return std::error_code(static_cast<int>(GetLastError()), std::system_category());
#else
    while (::fsync(fileno(file)) != 0) {
        if (errno == EINTR) continue;
        // Files that cannot be flushed (a pipe, some special file systems)
        // have nothing more to give.
        if (errno == EINVAL || errno == EROFS) break;
        return std::error_code(errno, std::generic_category());
    }
#endif
    return {};
}

void move_into_place(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
    // The name keeps the attributes of the file it moves: not hidden.
    mark_hidden(from, false);
    // Write-through: the rename is on the disk when the call returns.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw fs::filesystem_error(
            "cannot replace file", to,
            std::error_code(static_cast<int>(GetLastError()), std::system_category()));
#else
    std::error_code renamed;
    fs::rename(from, to, renamed);
    if (renamed) throw fs::filesystem_error("cannot replace file", to, renamed);
#endif
    sync_folder(to.parent_path());
}

int remove_stale_temporaries(const fs::path& folder, std::chrono::seconds age) {
    int removed = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    const auto limit = fs::file_time_type::clock::now() - age;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        if (!is_our_temporary(path_to_utf8(entry.path().filename()))) continue;
        std::error_code looked;
        if (!entry.is_regular_file(looked) || looked) continue;
        const auto changed = entry.last_write_time(looked);
        if (looked || changed > limit) continue;
        if (fs::remove(entry.path(), looked) && !looked) ++removed;
    }
    return removed;
}

void write_file_atomic(const fs::path& target, std::string_view bytes) {
    sweep_once(target.parent_path());
    const fs::path temp = write_temporary(target, bytes);
    try {
        move_into_place(temp, target);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
}

namespace {

// Gives `temp` the name `target` only where no file has it; false when one
// does. The temporary file stays either way.
bool link_new(const fs::path& temp, const fs::path& target) {
    // A hard link is made only where no file of that name exists, in one step.
    std::error_code linked;
    fs::create_hard_link(temp, target, linked);
    if (!linked) {
        sync_folder(target.parent_path());
        return true;
    }
    if (linked == std::errc::file_exists) return false;
    // Folders without hard links (FAT drives, some shares): look, then rename.
    std::error_code looked;
    if (fs::exists(fs::symlink_status(target, looked))) return false;
    move_into_place(temp, target);
    return true;
}

}  // namespace

bool write_file_new(const fs::path& target, std::string_view bytes) {
    sweep_once(target.parent_path());
    const fs::path temp = write_temporary(target, bytes);
    struct RemoveTemporary {
        const fs::path& path;
        ~RemoveTemporary() {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    } remove_temporary{temp};
    return link_new(temp, target);
}

TemporaryFile::TemporaryFile(const fs::path& target, bool durable)
    : target_(target), durable_(durable) {
    sweep_once(target.parent_path());
    file_ = create_temporary(target, path_);
}

TemporaryFile::~TemporaryFile() {
    if (file_) std::fclose(file_);
    if (!placed_) {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
}

void TemporaryFile::write(std::string_view bytes) {
    if (!file_) fail("cannot write file", target_, EBADF);
    if (bytes.empty()) return;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
        fail("cannot write file", target_, errno ? errno : EIO);
    size_ += bytes.size();
}

void TemporaryFile::close() {
    if (!file_) return;
    std::FILE* file = std::exchange(file_, nullptr);
    if (const std::error_code error = close_file(file, durable_))
        throw fs::filesystem_error("cannot write file", target_, error);
}

void TemporaryFile::place(const fs::path& target) {
    close();
    move_into_place(path_, target);
    placed_ = true;
}

bool TemporaryFile::place_new(const fs::path& target) {
    close();
    if (!link_new(path_, target)) return false;
    // A hard link leaves the temporary name too; a rename leaves none.
    std::error_code ignored;
    fs::remove(path_, ignored);
    placed_ = true;
    return true;
}

std::FILE* open_for_reading(const fs::path& path) {
#ifdef _WIN32
    return _wfopen(path.c_str(), L"rb");
#else
    return std::fopen(path.c_str(), "rb");
#endif
}

std::error_code probe_writable(const fs::path& folder) {
    const fs::path probe = folder / path_from_utf8(".marendo-check." + random_suffix() + ".tmp");
    std::FILE* file = open_exclusive(probe);
    if (!file) return std::error_code(errno, std::generic_category());
    std::error_code error;
    if (std::fclose(file) != 0) error = std::error_code(errno, std::generic_category());
    std::error_code removed;
    fs::remove(probe, removed);
    return error ? error : removed;
}

namespace {

// The failures a user meets with files, said in Thai.
const char* thai_reason(const std::error_code& error) {
    const std::error_condition condition = error.default_error_condition();
    if (condition.category() != std::generic_category()) return nullptr;
    switch (static_cast<std::errc>(condition.value())) {
        case std::errc::no_space_on_device:
            return "พื้นที่ในดิสก์เต็ม";
        case std::errc::permission_denied:
        case std::errc::operation_not_permitted:
            return "ไม่มีสิทธิ์เข้าถึง";
        case std::errc::read_only_file_system:
            return "ดิสก์นี้อ่านได้อย่างเดียว";
        case std::errc::no_such_file_or_directory:
            return "ไม่พบไฟล์หรือโฟลเดอร์";
        case std::errc::not_a_directory:
            return "ส่วนหนึ่งของเส้นทางเป็นไฟล์ ไม่ใช่โฟลเดอร์";
        case std::errc::is_a_directory:
            return "เป็นโฟลเดอร์ ไม่ใช่ไฟล์";
        case std::errc::file_exists:
            return "มีไฟล์ชื่อนี้อยู่แล้ว";
        case std::errc::device_or_resource_busy:
        case std::errc::text_file_busy:
            return "ไฟล์ถูกโปรแกรมอื่นใช้งานอยู่";
        case std::errc::io_error:
            return "อ่านหรือเขียนดิสก์ไม่ได้ (ข้อผิดพลาดของอุปกรณ์)";
        case std::errc::filename_too_long:
            return "ชื่อไฟล์หรือเส้นทางยาวเกินไป";
        case std::errc::file_too_large:
            return "ไฟล์ใหญ่เกินไป";
        case std::errc::too_many_files_open:
        case std::errc::too_many_files_open_in_system:
            return "เปิดไฟล์พร้อมกันมากเกินไป";
        case std::errc::directory_not_empty:
            return "โฟลเดอร์ไม่ว่าง";
        default:
            return nullptr;
    }
}

}  // namespace

std::string describe_file_failure(std::string_view what, const std::exception& failure) {
    std::string text(what);
    if (const auto* file = dynamic_cast<const fs::filesystem_error*>(&failure)) {
        if (!file->path1().empty()) text += ": " + path_to_utf8(file->path1());
        return text + " (" + system_reason(file->code()) + ")";
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(&failure)) {
        // Our own Thai text, without the system's English description that
        // what() appends, and the reason once: a message that already gives it
        // does not get it again.
        std::string message = system->what();
        const std::string appended = ": " + system->code().message();
        if (message.size() > appended.size() && message.ends_with(appended))
            message.resize(message.size() - appended.size());
        const std::string reason = "(" + system_reason(system->code()) + ")";
        if (message.find(reason) == std::string::npos) message += " " + reason;
        return text + ": " + message;
    }
    return text + ": " + failure.what();
}

std::string system_reason(const std::error_code& error) {
    if (const char* thai = thai_reason(error)) return thai;
#ifdef _WIN32
    if (error.category() == std::system_category()) {
        wchar_t* buffer = nullptr;
        const DWORD length =
            FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(error.value()), 0,
                           reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
        if (length > 0 && buffer != nullptr) {
            std::wstring text(buffer, length);
            LocalFree(buffer);
            while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' ||
                                     text.back() == L' ' || text.back() == L'.'))
                text.pop_back();
            return path_to_utf8(fs::path(text));
        }
    }
#endif
    return error.message();
}

}  // namespace marendo
