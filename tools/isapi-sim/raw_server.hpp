#pragma once

#include <functional>
#include <string>

namespace isapi_sim {

struct RawRequest {
    std::string method;
    std::string target;
    std::string authorization;
};

// A bare TCP server for the fault that answers with bytes that are not HTTP.
// The handler returns a JSON body to send as a proper HTTP answer (the stats
// endpoint), or empty text to get the junk answer.
class RawServer {
public:
    using Handler = std::function<std::string(const RawRequest&)>;
    explicit RawServer(Handler handler) : handler_(std::move(handler)) {}
    ~RawServer();

    int bind(const std::string& host, int port);  // the port, or -1
    void run();                                   // until stop()
    void stop();

private:
    void serve(int fd);

    Handler handler_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
};

}  // namespace isapi_sim
