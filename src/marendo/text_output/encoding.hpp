#pragma once

// Output encodings of the text files: the formatter builds UTF-8 text, a run
// writes it in the code the user picked.

#include <stdexcept>
#include <string>
#include <string_view>

namespace marendo {

class EncodingError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The bytes of `text` in the encoding named by one of the codes of ENCODINGS; one "?" for each
// character the encoding cannot hold; line endings untouched. Unknown code: EncodingError.
std::string encode_text(std::string_view text, std::string_view encoding);

}  // namespace marendo
