#pragma once

// Reading single values of a terminal's answers: the text of an XML element
// and the event time. Below the page readers, which use them for every item.

#include <optional>
#include <string>
#include <string_view>

#include "marendo/base/datetime.hpp"

namespace pugi {
class xml_node;
}

namespace marendo {

// An event time as terminals send it: ISO 8601 (a "Z" means +00:00), or else
// year-month-day and hour:minute:second in the first 19 characters. White
// space around it is ignored. The offset is kept when one is read; nothing
// when the text is empty or cannot be read.
std::optional<DateTime> parse_isapi_time(std::string_view text);

// The text of `element` before its first child element (CDATA included),
// without white space at either end.
std::string xml_element_text(const pugi::xml_node& element);

// The text of the first direct child of `node` whose local name (the tag
// without any namespace prefix) is `tag`: its text before its first child
// element, trimmed. Empty when there is no such child.
std::string _text(const pugi::xml_node& node, std::string_view tag);

}  // namespace marendo
