#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marendo/base/datetime.hpp"
#include "marendo/base/records.hpp"
#include "marendo/text_output/encoding.hpp"
#include "marendo/text_output/template.hpp"

namespace marendo {

using HelpTable = std::vector<std::pair<std::string, std::string>>;
extern const HelpTable PLACEHOLDER_HELP;
extern const HelpTable HEADER_HELP;
extern const HelpTable PRESETS;
extern const HelpTable ENCODINGS;

// What became of the records handed to build_text: every one read is either
// written as one line or left out for one of the two reasons. Nothing is cut
// silently: values cut to a precision are counted and the first few named.
// The employee number is never cut (a cut one merges two people): a line
// whose number is wider than its column is written with the whole number, so
// the column overflows where the clerk can see it, and counted in
// id_too_long, which the run reports as a failed line (it is in `written`
// as well).
struct TextCounts {
    static constexpr std::size_t MAX_EXAMPLES = 5;

    std::int64_t read = 0;         // records handed in
    std::int64_t written = 0;      // record lines in the text
    std::int64_t skipped = 0;      // left out: no employee number
    std::int64_t duplicates = 0;   // left out: the same event as one before
    std::int64_t cut = 0;          // values cut to their field's precision
    std::int64_t id_too_long = 0;  // lines whose employee number went past its column
    // The first MAX_EXAMPLES of each, as Thai lines that name the record
    // number, the placeholder and the value.
    std::vector<std::string> cut_examples{};
    std::vector<std::string> id_examples{};
    TextCounts& operator+=(const TextCounts& other);
};

// The order of a file's lines: the wall-clock reading of the record's time
// (its offset disregarded) as one number; records without a time share the
// smallest. Equal keys keep the order the records were handed over in.
std::uint64_t line_order_key(const EventRecord& record);

// Whether the settings leave a record out of the files for having no
// employee number.
bool skipped_without_id(const FormatSettings& settings, const EventRecord& record);

// A part of a text the clerk should look at: a value cut to its precision, or
// an employee number wider than its column. Offsets are bytes of the text.
struct TextMark {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool id_too_long = false;
    std::string note;  // Thai, as in TextCounts' examples
};

struct MarkedText {
    std::string text;
    std::vector<TextMark> marks;
};

// Turns event records into the text and the name of an output file.
//
// The settings are held by reference and read afresh at every call; a formatter
// made from a temporary FormatSettings keeps its own copy instead, so it never
// refers to a destroyed record.
class RecordFormatter {
public:
    // The source of "now": today's date for the preview, the writing time of a
    // file and the time shown for a record without timestamp. Empty: now_local().
    using Clock = std::function<DateTime()>;
    using EventNameMap = std::map<std::string, std::string, std::less<>>;

    RecordFormatter(const FormatSettings& settings, const EventNames& event_names = {},
                    Clock clock = {});
    RecordFormatter(FormatSettings&& settings, const EventNames& event_names = {},
                    Clock clock = {});

    ValueTable fields(const EventRecord& record, std::int64_t index) const;
    std::string render_line(const EventRecord& record, std::int64_t index) const;
    std::string render_block(std::string_view tmpl, const ValueTable& context) const;
    // `counts`, when given, receives what became of the records.
    std::string build_text(const std::vector<EventRecord>& records, const ValueTable& context,
                           TextCounts* counts = nullptr) const;
    // The same for the records of several lists taken as one list, in order,
    // without copying them together.
    std::string build_text(const std::vector<const std::vector<EventRecord>*>& parts,
                           const ValueTable& context, TextCounts* counts = nullptr) const;
    std::string build_filename(const ValueTable& context) const;
    std::string preview(int count = 5) const;
    // The preview with its cut values and overlong employee numbers marked.
    MarkedText preview_marked(int count = 5) const;

    // The moment converted with the date and time codes; never fails.
    std::string _strftime(const DateTime& moment, std::string_view pattern) const;
    // The moment's year, in the Buddhist era when the settings ask for it.
    std::int64_t _year_value(const DateTime& moment) const;

    const FormatSettings& settings() const { return *settings_; }
    // The built-in event names, in the language the settings choose, with
    // the caller's names laid over them.
    const EventNameMap& event_names() const;

    class RecordSpan;

    // The lines of a file one record at a time, for callers that hand the
    // records over already filtered and in file order: build_text's lines,
    // numbers, counts of cut values and overlong employee numbers, and its
    // reading of the clock (the file's time first, then one reading for each
    // record without a time).
    class LineRenderer {
    public:
        explicit LineRenderer(const RecordFormatter& formatter);
        ~LineRenderer();
        LineRenderer(const LineRenderer&) = delete;
        LineRenderer& operator=(const LineRenderer&) = delete;

        // Appends the record's line and the line ending; `number` is its
        // {no}. Throws FormatError as build_text does.
        void append(std::string& out, const EventRecord& record, std::int64_t number,
                    TextCounts& tally);
        // When the file is written: its header's and footer's {now}.
        const DateTime& written() const { return written_; }

    private:
        struct State;
        const RecordFormatter& formatter_;
        DateTime written_;
        std::unique_ptr<State> state_;
    };

    // A header or footer template rendered with `context`, laid out as lines
    // that each end with the settings' line ending; empty for a template of
    // white space only. Throws FormatError as build_text does.
    std::string block_lines(std::string_view tmpl, const ValueTable& context) const;

private:
    std::string build_text(const RecordSpan& records, const ValueTable& context, TextCounts* counts,
                           std::vector<TextMark>* marks = nullptr) const;
    std::vector<EventRecord> preview_samples(int count, ValueTable& context) const;
    DateTime now() const;

    std::shared_ptr<const FormatSettings> owned_settings_;
    const FormatSettings* settings_;
    EventNameMap thai_names_;
    EventNameMap english_names_;
    Clock clock_;
};

}  // namespace marendo
