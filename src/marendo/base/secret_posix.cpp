// No Windows data protection here: passwords are kept scrambled instead.
#include "marendo/base/secret.hpp"

namespace marendo {

bool SecretInternals::dpapi_available() {
    return false;
}

std::optional<std::string> SecretInternals::_dpapi(std::string_view, std::string_view) {
    return std::nullopt;
}

}  // namespace marendo
