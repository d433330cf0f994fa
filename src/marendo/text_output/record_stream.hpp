#pragma once

// A file's records from the moment they are read to the file's bytes, in
// bounded memory whatever their number: each source (a terminal) keeps a
// small buffer of records in a compact form; a full buffer is sorted into
// the file's order and goes to disk as a sorted run (a terminal that sends
// its events in time order makes one run however long it is); the file's
// lines are a k-way merge of every source's runs, duplicates removed as the
// merge meets them, rendered into a spool that goes to disk past a size,
// and the file is header, lines and footer encoded piece by piece. The
// bytes are build_text's, encoded, for the same records handed over source
// after source.
//
// The runs and the spool are temporary files in a folder of the caller's
// choosing (the output folder: the same disk as the files), named so that a
// program killed meanwhile leaves nothing the next write there does not
// sweep away, and removed when the stream or the prepared text is destroyed.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "marendo/base/records.hpp"
#include "marendo/text_output/formatter.hpp"

namespace marendo {

struct StreamSizes {
    // The compact records a source holds before they go to disk. A run of
    // many sources divides its memory among them.
    std::size_t buffer_bytes = 4u << 20;
    // The most sorted runs read at once; more are merged in rounds.
    std::size_t merge_width = 64;
    // The rendered lines held in memory before they go to disk.
    std::size_t spool_bytes = 1u << 20;
};

class PreparedText;

class RecordStream final {
public:
    // `formatter` must outlive the stream and every text it prepares.
    RecordStream(const RecordFormatter& formatter, std::filesystem::path scratch_folder,
                 std::size_t sources = 1, StreamSizes sizes = {});
    ~RecordStream();
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;

    // A record of `source`, in the order that source gives them. Different
    // sources may be fed from different threads at the same time; one source
    // from one thread at a time. Throws std::filesystem::filesystem_error
    // when a full buffer cannot go to disk.
    void add(std::size_t source, const EventRecord& record);
    // Forgets everything `source` gave (a terminal that failed).
    void drop(std::size_t source);

    // Records handed over (those left out included), by all sources or one.
    std::int64_t read() const;
    std::int64_t read(std::size_t source) const;

    // The file's text for `context` (its "count" and "now" set as build_text
    // sets them), once every record is in. `on_line` hears each record that
    // becomes a line, in the file's order, as it is written. Throws
    // FormatError as build_text does, std::filesystem::filesystem_error for
    // the disk. The stream is used up.
    PreparedText prepare(const ValueTable& context,
                         const std::function<void(const EventRecord&)>& on_line = {});

    struct Source;
    struct Run;

private:
    const RecordFormatter& formatter_;
    std::filesystem::path folder_;
    StreamSizes sizes_;
    std::vector<std::unique_ptr<Source>> sources_;
};

// A file's text, made and waiting to be written.
class PreparedText final {
public:
    PreparedText(PreparedText&&) noexcept;
    PreparedText& operator=(PreparedText&&) noexcept;
    ~PreparedText();

    const TextCounts& counts() const { return counts_; }
    // The file's bytes in `encoding` (one of ENCODINGS' codes), handed to
    // `sink` piece by piece: what encode_text gives for build_text's text.
    // Throws EncodingError for an unknown code before anything is handed
    // over, and what `sink` throws.
    void write(std::string_view encoding, const std::function<void(std::string_view)>& sink) const;

private:
    friend class RecordStream;
    PreparedText();
    struct Spool;

    std::string header_;
    std::string footer_;
    std::unique_ptr<Spool> lines_;
    TextCounts counts_;
};

}  // namespace marendo
