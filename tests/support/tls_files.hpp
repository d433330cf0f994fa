#pragma once

// Certificates made for one test, and a count of how often a file is opened,
// for the checks of HTTPS against the simulated terminal.

#include <filesystem>
#include <string>

namespace marendo::testing {

// A self-signed certificate and its key in `dir`, named `stem`.pem and
// `stem`.key, valid for the host names and addresses in `alt_names` (as
// openssl writes them: "IP:127.0.0.1", "DNS:door.example"). Throws
// std::runtime_error when the openssl program cannot make it.
struct TestCertificate {
    std::filesystem::path cert;
    std::filesystem::path key;
};
TestCertificate make_certificate(const std::filesystem::path& dir, const std::string& stem,
                                 const std::string& alt_names);

// Counts the times any program opens one file while the counter lives
// (inotify); what it counts is a file being read, not a guess from the code.
// Opens that overlap (a second before the first is closed) may count once.
class OpenCounter final {
public:
    explicit OpenCounter(const std::filesystem::path& path);
    ~OpenCounter();
    OpenCounter(const OpenCounter&) = delete;
    OpenCounter& operator=(const OpenCounter&) = delete;
    bool watching() const { return fd_ >= 0; }
    // The opens since the last call.
    int take();

private:
    int fd_ = -1;
};

}  // namespace marendo::testing
