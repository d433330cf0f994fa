#include <string>

#include "marendo/config.hpp"
#include "marendo/formatter.hpp"
#include "marendo/hikvision.hpp"
#include "marendo/secret.hpp"

namespace marendo {

std::string Device::base_url() const {
    // The port is always written, also the scheme's usual one.
    return std::string(use_https ? "https" : "http") + "://" + host + ":" + std::to_string(port);
}

}  // namespace marendo
