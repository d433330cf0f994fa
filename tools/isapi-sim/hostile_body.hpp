#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace isapi_sim {

// An answer body produced while it is sent, so that a huge or endless body
// never sits in the simulator's memory. Read strictly from the front.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Copies up to `max` next bytes to `out`; 0 once the body has ended.
    virtual std::size_t read(char* out, std::size_t max) = 0;
    // The whole length, or nothing for a body that never ends.
    virtual std::optional<std::uint64_t> size() const = 0;
};

// An ordinary answer text, sent as it is.
std::shared_ptr<BodySource> text_body(std::string text);

// How to grow a document: `head` + unit + unit + ... + `tail` is still a
// valid document. Every unit carries the next serial number in place of the
// marker it was made with.
struct FillPattern {
    std::string head;
    std::string unit_before;  // unit text before the serial number
    std::string unit_after;   // and after it
    std::string tail;
    std::uint64_t first_serial = 0;
};

// The pattern that turns `plain` into `grown`, where `grown` is the same
// document with one more item whose serial number reads `marker` (quoted or
// not). Nothing when `grown` is not `plain` with one insertion holding the
// marker.
std::optional<FillPattern> fill_pattern(const std::string& plain, const std::string& grown,
                                        const std::string& marker, std::uint64_t first_serial);

// Exactly `total` bytes (or head and tail alone when they are longer): the
// head, as many units as fit, the tail, then blanks.
std::shared_ptr<BodySource> padded_body(FillPattern pattern, std::uint64_t total);

// The head, then units for ever; the tail never comes.
std::shared_ptr<BodySource> endless_body(FillPattern pattern);

// Replaces the first `"marker"` (JSON) with arrays nested `depth` deep.
std::string nest_json_arrays(const std::string& text, const std::string& marker, int depth);

// Replaces the first `marker` (XML element text) with `depth` elements named
// `element`, each inside the one before.
std::string nest_xml_elements(const std::string& text, const std::string& marker,
                              const std::string& element, int depth);

}  // namespace isapi_sim
