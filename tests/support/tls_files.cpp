#include "support/tls_files.hpp"

#include <cstdlib>
#include <stdexcept>

#ifndef _WIN32
#include <sys/inotify.h>
#include <unistd.h>
#endif

namespace marendo::testing {

TestCertificate make_certificate(const std::filesystem::path& dir, const std::string& stem,
                                 const std::string& alt_names) {
    TestCertificate made{dir / (stem + ".pem"), dir / (stem + ".key")};
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=" +
        stem + " -addext 'subjectAltName=" + alt_names + "' -keyout '" + made.key.string() +
        "' -out '" + made.cert.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("openssl could not make a certificate");
    return made;
}

#ifdef _WIN32
// Windows has no inotify: nothing is watched, and a test that needs the count
// sees watching() false.
OpenCounter::OpenCounter(const std::filesystem::path&) {}

OpenCounter::~OpenCounter() = default;

int OpenCounter::take() {
    throw std::runtime_error("the file is not watched");
}
#else
OpenCounter::OpenCounter(const std::filesystem::path& path)
    : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // The closes are watched too: the system merges an event into the one
    // before it when both are alike and unread, so opens one after another
    // would count as one.
    if (fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE) < 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

OpenCounter::~OpenCounter() {
    if (fd_ >= 0) ::close(fd_);
}

int OpenCounter::take() {
    if (fd_ < 0) throw std::runtime_error("the file is not watched");
    int opens = 0;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->mask & IN_OPEN) ++opens;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return opens;
}
#endif

}  // namespace marendo::testing
