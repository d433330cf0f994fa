/*
 * Declares two functions, each turning a text into a new string.
 */
#pragma once

#include <string>
#include <string_view>

namespace marendo {

std::string obfuscate(std::string_view password);
std::string deobfuscate(std::string_view stored);

}  // namespace marendo
