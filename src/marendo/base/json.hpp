#pragma once

#include <nlohmann/json.hpp>

namespace marendo {

// Member order matters: the settings file and the search bodies keep it.
using Json = nlohmann::ordered_json;

}  // namespace marendo
