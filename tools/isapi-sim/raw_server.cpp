/*
 * Serves one connection at a time over plain IPv4 sockets, on the thread that calls run. bind
 * opens a wake-up pipe and the listening socket and must succeed before run, which waits on both.
 * Each accepted connection goes to serve, which reads one request, asks the handler and answers.
 * stop writes a byte into the pipe, and run returns once the request in hand is done.
 */
#include "raw_server.hpp"

#include <cctype>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace isapi_sim {

namespace {

// send may take only part of the data, so the loop goes on from what was sent. MSG_NOSIGNAL turns
// a vanished client into an error instead of a SIGPIPE that would end the process; the rest is
// then dropped silently.
void send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// The name must be passed in lower case, as only the key from the request is lowered. The search
// starts after the first line break, which skips the request line. The first match wins, and a
// missing header gives empty text.
std::string header_value(const std::string& head, const std::string& name) {
    std::size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        const std::size_t colon = head.find(':', pos);
        const std::size_t eol = head.find("\r\n", pos);
        // The colon found belongs to a later line, so this line has none and is passed over.
        if (colon == std::string::npos || (eol != std::string::npos && colon > eol)) continue;
        std::string key = head.substr(pos, colon - pos);
        for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (key == name) {
            std::string v =
                head.substr(colon + 1, (eol == std::string::npos ? head.size() : eol) - colon - 1);
            while (!v.empty() && v.front() == ' ') v.erase(0, 1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\r')) v.pop_back();
            return v;
        }
    }
    return {};
}

}  // namespace

RawServer::~RawServer() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
}

// On failure the descriptors opened so far stay in the members for the destructor to close.
int RawServer::bind(const std::string& host, int port) {
    if (::pipe(wake_) != 0) return -1;
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) return -1;
    int yes = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return -1;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    if (::listen(listen_fd_, 16) != 0) return -1;
    // Reads the address back, because with port 0 the system has chosen the port.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// The byte is never read, so a stop before run also works: run then returns at its first poll.
void RawServer::stop() {
    const char c = 'x';
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
}

void RawServer::run() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd >= 0) {
                serve(fd);
                ::close(fd);
            }
        }
    }
}

void RawServer::serve(int fd) {
    // one request per connection; read its head and body, answered in turn
    std::string data;
    std::size_t head_end = std::string::npos;
    char buf[4096];
    while (head_end == std::string::npos && data.size() < 65536) {
        pollfd p{fd, POLLIN, 0};
        // Five seconds for each wait, not for the whole request.
        if (::poll(&p, 1, 5000) <= 0) return;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        data.append(buf, static_cast<std::size_t>(n));
        head_end = data.find("\r\n\r\n");
    }
    if (head_end == std::string::npos) return;
    // Keeps the line break of the last header, so each header line ends in one.
    const std::string head = data.substr(0, head_end + 2);
    std::size_t want = 0;
    try {
        const std::string cl = header_value(head, "content-length");
        if (!cl.empty()) want = std::stoul(cl);
    } catch (...) {}
    // The handler does not get the body, but closing with unread data could reset the connection
    // and lose the answer. A body that stops early is still answered.
    while (data.size() - (head_end + 4) < want) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    RawRequest req;
    const std::size_t sp1 = head.find(' ');
    const std::size_t sp2 = sp1 == std::string::npos ? std::string::npos : head.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) return;
    req.method = head.substr(0, sp1);
    req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    req.authorization = header_value(head, "authorization");
    const std::string json = handler_(req);
    if (!json.empty()) {
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(json.size()) + "\r\nConnection: close\r\n\r\n" + json);
        return;
    }
    // The length is given because the bytes include a zero, where a plain C string would end.
    send_all(fd, std::string("\x15\x03\x01\x00\x02\x02\x50", 7) +
                     "RTSP-ish gateway: no HTTP here\r\n\x01\x02\x03\x04\r\n");
}

}  // namespace isapi_sim
