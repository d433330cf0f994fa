#include "marendo/files.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <system_error>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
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

// The bytes in a fresh temporary file beside `target`, closed; its path. A
// failure names `target`, which is what the user asked for.
fs::path write_temporary(const fs::path& target, std::string_view bytes) {
    const fs::path folder = target.parent_path();
    const std::string name = path_to_utf8(target.filename());

    // A fresh name that nobody else holds: created exclusively, so two writers
    // never share a temporary file.
    fs::path temp;
    std::FILE* file = nullptr;
    for (int attempt = 0; attempt < 8 && !file; ++attempt) {
        temp = folder / path_from_utf8("." + name + "." + random_suffix() + ".tmp");
        file = open_exclusive(temp);
        if (!file && errno != EEXIST) fail("cannot create file", target, errno);
    }
    if (!file) fail("cannot create file", target, EEXIST);

    const bool written =
        bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    int error = written ? 0 : errno;
    if (std::fflush(file) != 0 && error == 0) error = errno;
    if (std::fclose(file) != 0 && error == 0) error = errno;
    if (!written && error == 0) error = EIO;
    if (error != 0) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        fail("cannot write file", target, error);
    }
    return temp;
}

}  // namespace

void write_file_atomic(const fs::path& target, std::string_view bytes) {
    const fs::path temp = write_temporary(target, bytes);
    std::error_code renamed;
    fs::rename(temp, target, renamed);
    if (renamed) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw fs::filesystem_error("cannot replace file", target, renamed);
    }
}

bool write_file_new(const fs::path& target, std::string_view bytes) {
    const fs::path temp = write_temporary(target, bytes);
    struct RemoveTemporary {
        const fs::path& path;
        ~RemoveTemporary() {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    } remove_temporary{temp};

    // A hard link is made only where no file of that name exists, in one step.
    std::error_code linked;
    fs::create_hard_link(temp, target, linked);
    if (!linked) return true;
    if (linked == std::errc::file_exists) return false;
    // Folders without hard links (FAT drives, some shares): look, then rename.
    std::error_code looked;
    if (fs::exists(fs::symlink_status(target, looked))) return false;
    std::error_code renamed;
    fs::rename(temp, target, renamed);
    if (renamed) throw fs::filesystem_error("cannot create file", target, renamed);
    return true;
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

std::string system_reason(const std::error_code& error) {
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
