#pragma once

// The placeholder template language: literal text with replacement fields in
// braces, rendered against a table of named values.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace marendo {

using TemplateValue = std::variant<std::string, std::int64_t>;
using ValueTable = std::map<std::string, TemplateValue, std::less<>>;

class FormatError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The template rendered once: the stateless form of CompiledTemplate.
std::string render_template(std::string_view tmpl, const ValueTable& values);

// What is wrong with a template, for the editor that shows it: the message
// names the fault and quotes the faulty part ("ไม่รู้จักตัวแปร {emp_code}",
// "ตัวแปร “{id:<10” ไม่มี } ปิด"); start and length mark that part in
// characters (code points) from the template's start, so the editor can
// select it.
struct TemplateProblem {
    std::string message;
    std::int64_t start = 0;
    std::int64_t length = 0;
    bool operator==(const TemplateProblem&) const = default;
};

// The first fault render_template would meet with `values`, in the same
// reading order; nothing when the template renders.
std::optional<TemplateProblem> find_template_problem(std::string_view tmpl,
                                                     const ValueTable& values);

// What a rendering did to the values it placed, for callers that must never
// cut a value silently. A value cut to its field's precision is noted; so is a
// value of the one name the caller keeps whole (the employee number: a cut
// one would merge two people), which is then written uncut even where that
// makes it wider than its field.
struct RenderNote {
    std::string name;         // the field's base name
    std::string value;        // the whole value
    std::string written;      // what was written of it
    std::int64_t room = 0;    // the precision it was cut to, or the width it went past
    bool kept_whole = false;  // the kept name, written whole and wider than its field
    std::size_t begin = 0;    // where `written` stands in the output, in bytes
    std::size_t end = 0;
};

struct RenderNotes {
    std::string keep_whole;  // the name never cut; empty: none
    std::vector<RenderNote> notes;
};

// A template split into literal pieces and replacement fields, ready to be rendered against
// any number of value tables. The line template is rendered once per record, so reading it
// once saves the parse on every line.
//
// compile() never raises FormatError: a fault in the template text is kept and raised by
// render() at the point where reading order meets it, so that an earlier field's failure
// (a missing name, say) is still the one reported, exactly as render_template reports it.
//
// A CompiledTemplate is immutable after compile(); copies are cheap and share the parsed
// form, and render() may run on several threads at once.
class CompiledTemplate {
public:
    CompiledTemplate();  // the empty template; renders to empty text

    static CompiledTemplate compile(std::string_view tmpl);

    // The rendered text, or FormatError.
    std::string render(const ValueTable& values) const;

    // Appends the rendered text to `out`. On FormatError `out` is left as it was.
    void render_to(std::string& out, const ValueTable& values) const;
    // The same, noting every value cut or kept whole (RenderNotes) in `notes`.
    void render_to(std::string& out, const ValueTable& values, RenderNotes& notes) const;

    // The template text this was compiled from.
    const std::string& source() const;

    struct Impl;

private:
    explicit CompiledTemplate(std::shared_ptr<const Impl> impl);
    std::shared_ptr<const Impl> impl_;
};

}  // namespace marendo
