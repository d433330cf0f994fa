#include "marendo/text_output/record_stream.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <queue>

#include "marendo/base/files.hpp"
#include "marendo/text_output/date_pattern.hpp"
#include "marendo/text_output/encoding.hpp"

namespace marendo {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// A record in compact form: what the formatter reads, strings with their
// lengths, numbers as variable-length integers. The item's JSON copy is not
// kept: nothing written to a file reads it.

// Laid out in a small array and appended at once: one append per number
// rather than one per byte, each with its own check of the capacity.
struct Varint {
    char bytes[10];
    std::size_t size = 0;
    explicit Varint(std::uint64_t value) {
        while (value >= 0x80) {
            bytes[size++] = static_cast<char>((value & 0x7F) | 0x80);
            value >>= 7;
        }
        bytes[size++] = static_cast<char>(value);
    }
    std::string_view view() const { return {bytes, size}; }
};

void put_unsigned(std::string& out, std::uint64_t value) {
    out.append(Varint(value).view());
}

void put_signed(std::string& out, std::int64_t value) {
    put_unsigned(
        out, (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63));
}

void put_text(std::string& out, const std::string& text) {
    put_unsigned(out, text.size());
    out.append(text);
}

// Reads what the put_ functions wrote. Runs are the stream's own files, so a
// short or damaged one is a failure of the disk, reported as such.
class Reader {
public:
    explicit Reader(std::string_view bytes)
        : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    std::uint64_t take_unsigned() {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (at_ == end_) damaged();
            const auto byte = static_cast<unsigned char>(*at_++);
            value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) return value;
        }
        damaged();
    }
    std::int64_t take_signed() {
        const std::uint64_t value = take_unsigned();
        return static_cast<std::int64_t>((value >> 1) ^ (~(value & 1) + 1));
    }
    int take_int() { return static_cast<int>(take_signed()); }
    void take_text(std::string& text) {
        const std::uint64_t size = take_unsigned();
        if (size > static_cast<std::uint64_t>(end_ - at_)) damaged();
        text.assign(at_, static_cast<std::size_t>(size));
        at_ += size;
    }
    std::uint64_t take_fixed() {
        if (end_ - at_ < 8) damaged();
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i)
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(at_[i])) << (8 * i);
        at_ += 8;
        return value;
    }
    const char* position() const { return at_; }

private:
    [[noreturn]] static void damaged() {
        throw fs::filesystem_error("sorted run damaged", std::make_error_code(std::errc::io_error));
    }
    const char* at_;
    const char* end_;
};

void put_fixed(std::string& out, std::uint64_t value) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    out.append(bytes, sizeof bytes);
}

void put_record(std::string& out, const EventRecord& r) {
    put_text(out, r.device_name);
    put_text(out, r.device_host);
    put_text(out, r.time_raw);
    if (!r.timestamp) {
        out.push_back(0);
    } else {
        const DateTime& t = *r.timestamp;
        out.push_back(t.utc_offset_seconds ? 2 : 1);
        for (const int field : {t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond})
            put_signed(out, field);
        if (t.utc_offset_seconds) put_signed(out, *t.utc_offset_seconds);
    }
    for (const std::string* text :
         {&r.employee_no, &r.person_name, &r.card_no, &r.door_no, &r.reader_no})
        put_text(out, *text);
    put_signed(out, r.major);
    put_signed(out, r.minor);
    for (const std::string* text : {&r.verify_mode, &r.attendance, &r.serial_no})
        put_text(out, *text);
}

void take_record(Reader& in, EventRecord& r) {
    in.take_text(r.device_name);
    in.take_text(r.device_host);
    in.take_text(r.time_raw);
    const std::uint64_t time = in.take_unsigned();
    if (time == 0) {
        r.timestamp.reset();
    } else {
        DateTime t;
        t.year = in.take_int();
        t.month = in.take_int();
        t.day = in.take_int();
        t.hour = in.take_int();
        t.minute = in.take_int();
        t.second = in.take_int();
        t.microsecond = in.take_int();
        if (time == 2) t.utc_offset_seconds = in.take_int();
        r.timestamp = t;
    }
    for (std::string* text : {&r.employee_no, &r.person_name, &r.card_no, &r.door_no, &r.reader_no})
        in.take_text(*text);
    r.major = in.take_signed();
    r.minor = in.take_signed();
    for (std::string* text : {&r.verify_mode, &r.attendance, &r.serial_no}) in.take_text(*text);
}

// A frame of a sorted run: its size, then the record's place in the file's
// order (key, source, arrival) and the record itself.
struct Place {
    std::uint64_t key = 0;
    std::uint64_t source = 0;
    std::uint64_t seq = 0;
    bool operator<(const Place& other) const {
        if (key != other.key) return key < other.key;
        if (source != other.source) return source < other.source;
        return seq < other.seq;
    }
};

void put_frame(std::string& out, const Place& place, std::string_view record) {
    const Varint source(place.source), seq(place.seq);
    put_unsigned(out, 8 + source.size + seq.size + record.size());
    put_fixed(out, place.key);
    out.append(source.view());
    out.append(seq.view());
    out.append(record);
}

constexpr std::size_t READ_BLOCK = 64u << 10;

fs::path scratch_target(const fs::path& folder) {
    return folder / "marendo-sort";
}

[[noreturn]] void read_failure(const fs::path& folder) {
    throw fs::filesystem_error("cannot read file", scratch_target(folder),
                               std::error_code(errno ? errno : EIO, std::generic_category()));
}

}  // namespace

// A sorted run: frames in the file's order, on disk or in memory.
struct RecordStream::Run {
    std::unique_ptr<TemporaryFile> file;  // open while frames may still be appended
    std::string memory;
    Place last;
    bool on_disk() const { return file != nullptr; }
};

struct RecordStream::Source {
    // Frames of records not yet in a run, in arrival order, with their places.
    std::string buffer;
    struct Entry {
        Place place;
        std::size_t offset;
    };
    std::vector<Entry> entries;
    std::vector<Run> runs;
    // The record being added, kept between records so that its capacity is
    // reused instead of allocated again for each one.
    std::string payload;
    std::atomic<std::int64_t> read{0};
    std::int64_t skipped = 0;
    std::uint64_t seq = 0;
};

namespace {

// Reads one run's frames in order.
class RunCursor {
public:
    RunCursor(const RecordStream::Run& run, const fs::path& folder) : folder_(folder) {
        if (run.on_disk()) {
            file_ = open_for_reading(run.file->path());
            if (!file_) read_failure(folder_);
            owned_.reserve(READ_BLOCK);
        } else {
            view_ = run.memory;
        }
    }
    ~RunCursor() {
        if (file_) std::fclose(file_);
    }
    RunCursor(const RunCursor&) = delete;
    RunCursor& operator=(const RunCursor&) = delete;

    // The next frame; false at the run's end.
    bool next() {
        std::uint64_t size = 0;
        std::size_t head = 0;
        for (;;) {
            // The frame's size, then the whole frame, within what is at hand.
            const std::string_view rest = view_.substr(at_);
            head = 0;
            size = 0;
            bool sized = false;
            for (int shift = 0; head < rest.size() && shift < 64; shift += 7) {
                const auto byte = static_cast<unsigned char>(rest[head++]);
                size |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
                if ((byte & 0x80) == 0) {
                    sized = true;
                    break;
                }
            }
            if (sized && size <= rest.size() - head) break;
            if (!refill()) {
                if (!rest.empty()) read_failure(folder_);
                return false;
            }
        }
        const std::string_view frame = view_.substr(at_ + head, static_cast<std::size_t>(size));
        at_ += head + static_cast<std::size_t>(size);
        Reader in(frame);
        place.key = in.take_fixed();
        place.source = in.take_unsigned();
        place.seq = in.take_unsigned();
        record = frame.substr(static_cast<std::size_t>(in.position() - frame.data()));
        whole = frame;
        return true;
    }

    Place place;
    std::string_view record;  // valid until the next call
    std::string_view whole;   // the frame without its size

private:
    // More of the file behind what is left; false at its end.
    bool refill() {
        if (!file_) return false;
        owned_.erase(0, at_);
        at_ = 0;
        const std::size_t kept = owned_.size();
        const std::size_t wanted = std::max(READ_BLOCK, kept);
        owned_.resize(kept + wanted);
        const std::size_t got = std::fread(owned_.data() + kept, 1, wanted, file_);
        owned_.resize(kept + got);
        view_ = owned_;
        if (got == 0 && std::ferror(file_)) read_failure(folder_);
        return got > 0;
    }

    fs::path folder_;
    std::FILE* file_ = nullptr;
    std::string owned_;
    std::string_view view_;
    std::size_t at_ = 0;
};

// Every run's frames in the file's order.
class Merge {
public:
    Merge(const std::vector<const RecordStream::Run*>& runs, const fs::path& folder) {
        cursors_.reserve(runs.size());
        for (const RecordStream::Run* run : runs) {
            cursors_.push_back(std::make_unique<RunCursor>(*run, folder));
            if (cursors_.back()->next()) heap_.push(cursors_.size() - 1);
        }
    }
    // The next frame's cursor, or null at the end. The cursor returned by
    // the previous call moves on first.
    RunCursor* next() {
        if (current_) {
            if (cursors_[*current_]->next()) heap_.push(*current_);
            current_.reset();
        }
        if (heap_.empty()) return nullptr;
        current_ = heap_.top();
        heap_.pop();
        return cursors_[*current_].get();
    }

private:
    struct Later {
        const Merge* merge;
        bool operator()(std::size_t a, std::size_t b) const {
            return merge->cursors_[b]->place < merge->cursors_[a]->place;
        }
    };
    std::vector<std::unique_ptr<RunCursor>> cursors_;
    std::priority_queue<std::size_t, std::vector<std::size_t>, Later> heap_{Later{this}};
    std::optional<std::size_t> current_;
};

// The identities of the records of one key met so far. A key is a second of
// one day, which few records share: they are compared one by one, in strings
// that keep their capacity from key to key, so that a record costs no
// allocation; past a few, a hash index over the same strings takes over, so
// that a key many records share is not compared pair by pair.
class SeenIdentities {
public:
    bool empty() const { return count_ == 0; }
    void clear() {
        count_ = 0;
        if (!index_.empty()) index_.clear();
    }
    // False when `identity` was met already.
    bool insert(const std::string& identity) {
        if (count_ <= kListed) {
            for (std::size_t i = 0; i < count_; ++i)
                if (kept_[i] == identity) return false;
        } else if (index_.count(identity) != 0) {
            return false;
        }
        // A deque: a string kept never moves, so the index's views stay valid.
        if (count_ == kept_.size()) kept_.emplace_back();
        kept_[count_] = identity;
        ++count_;
        if (count_ == kListed + 1) {
            for (std::size_t i = 0; i < count_; ++i) index_.insert(kept_[i]);
        } else if (count_ > kListed + 1) {
            index_.insert(kept_[count_ - 1]);
        }
        return true;
    }

private:
    static constexpr std::size_t kListed = 16;
    std::deque<std::string> kept_;
    std::size_t count_ = 0;
    std::unordered_set<std::string_view> index_;
};

}  // namespace

// The rendered lines: in memory up to a size, then on disk.
struct PreparedText::Spool {
    Spool(fs::path scratch_folder, std::size_t memory_limit)
        : folder(std::move(scratch_folder)), limit(memory_limit) {}

    void append(std::string_view bytes) {
        memory.append(bytes);
        if (memory.size() >= limit) flush();
    }
    void flush() {
        if (memory.empty()) return;
        if (!file) file = std::make_unique<TemporaryFile>(scratch_target(folder), false);
        file->write(memory);
        memory.clear();
    }
    void close() {
        if (file) {
            flush();
            file->close();
        }
    }
    // The lines in pieces that end where a line does.
    void each_piece(const std::function<void(std::string_view)>& take) const {
        if (!file) {
            if (!memory.empty()) take(memory);
            return;
        }
        std::FILE* in = open_for_reading(file->path());
        if (!in) read_failure(folder);
        struct Closer {
            std::FILE* f;
            ~Closer() { std::fclose(f); }
        } closer{in};
        std::string block;
        std::size_t kept = 0;
        for (;;) {
            block.resize(kept + (256u << 10));
            const std::size_t got = std::fread(block.data() + kept, 1, block.size() - kept, in);
            if (got == 0 && std::ferror(in)) read_failure(folder);
            block.resize(kept + got);
            if (got == 0) break;
            const std::size_t end = block.rfind('\n');
            if (end == std::string::npos) {
                kept = block.size();
                continue;
            }
            take(std::string_view(block).substr(0, end + 1));
            block.erase(0, end + 1);
            kept = block.size();
        }
        if (!block.empty()) take(block);
    }

    fs::path folder;
    std::size_t limit;
    std::string memory;
    std::unique_ptr<TemporaryFile> file;
};

PreparedText::PreparedText() = default;
PreparedText::PreparedText(PreparedText&&) noexcept = default;
PreparedText& PreparedText::operator=(PreparedText&&) noexcept = default;
PreparedText::~PreparedText() = default;

void PreparedText::write(std::string_view encoding,
                         const std::function<void(std::string_view)>& sink) const {
    // Unknown codes fail here, before a byte is handed over; the byte-order
    // mark, where the code has one, leads the file and nothing else.
    const bool marked = !encode_text("", encoding).empty();
    const std::string_view rest = marked ? std::string_view("utf-8") : encoding;
    sink(encode_text(header_, encoding));
    // Every code is read a character at a time without state, and a piece
    // ends at a line feed, which no character's bytes hold: the pieces'
    // codes joined are the code of the whole.
    if (lines_) lines_->each_piece([&](std::string_view piece) { sink(encode_text(piece, rest)); });
    if (!footer_.empty()) sink(encode_text(footer_, rest));
}

RecordStream::RecordStream(const RecordFormatter& formatter, fs::path scratch_folder,
                           std::size_t sources, StreamSizes sizes)
    : formatter_(formatter), folder_(std::move(scratch_folder)), sizes_(sizes) {
    sources_.reserve(std::max<std::size_t>(sources, 1));
    for (std::size_t i = 0; i < std::max<std::size_t>(sources, 1); ++i)
        sources_.push_back(std::make_unique<Source>());
    sizes_.merge_width = std::max<std::size_t>(sizes_.merge_width, 2);
}

RecordStream::~RecordStream() = default;

namespace {

// The source's buffer sorted into a run: appended to its last run on disk
// when it follows on from it (a terminal's usual time order), else a run of
// its own (on disk unless `in_memory`).
void sort_buffer(RecordStream::Source& source, std::vector<RecordStream::Run>& runs,
                 const fs::path& folder, bool in_memory) {
    if (source.entries.empty()) return;
    auto& entries = source.entries;
    if (!std::is_sorted(entries.begin(), entries.end(),
                        [](const auto& a, const auto& b) { return a.place < b.place; }))
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.place < b.place; });
    const auto frame_at = [&source](std::size_t offset) {
        Reader in(std::string_view(source.buffer).substr(offset));
        const std::uint64_t size = in.take_unsigned();
        const std::size_t head =
            static_cast<std::size_t>(in.position() - source.buffer.data()) - offset;
        return std::string_view(source.buffer)
            .substr(offset, head + static_cast<std::size_t>(size));
    };
    RecordStream::Run* run = nullptr;
    if (!runs.empty() && runs.back().file && runs.back().last < entries.front().place) {
        run = &runs.back();
    } else {
        if (!runs.empty() && runs.back().file) runs.back().file->close();
        runs.emplace_back();
        run = &runs.back();
        if (!in_memory) run->file = std::make_unique<TemporaryFile>(scratch_target(folder), false);
    }
    std::string out;
    for (const auto& entry : entries) {
        out.append(frame_at(entry.offset));
        if (run->file && out.size() >= READ_BLOCK) {
            run->file->write(out);
            out.clear();
        }
    }
    if (run->file)
        run->file->write(out);
    else
        run->memory.append(out);
    run->last = entries.back().place;
    entries.clear();
    source.buffer.clear();
}

}  // namespace

void RecordStream::add(std::size_t source_index, const EventRecord& record) {
    Source& source = *sources_.at(source_index);
    source.read.fetch_add(1, std::memory_order_relaxed);
    if (skipped_without_id(formatter_.settings(), record)) {
        ++source.skipped;
        return;
    }
    std::string& payload = source.payload;
    payload.clear();
    put_record(payload, record);
    const Place place{line_order_key(record), source_index, source.seq++};
    source.entries.push_back({place, source.buffer.size()});
    put_frame(source.buffer, place, payload);
    if (source.buffer.size() + source.entries.size() * sizeof(Source::Entry) >= sizes_.buffer_bytes)
        sort_buffer(source, source.runs, folder_, false);
}

void RecordStream::drop(std::size_t source_index) {
    Source& source = *sources_.at(source_index);
    source.entries.clear();
    source.buffer.clear();
    source.buffer.shrink_to_fit();
    source.runs.clear();
    source.read.store(0);
    source.skipped = 0;
}

std::int64_t RecordStream::read() const {
    std::int64_t total = 0;
    for (const auto& source : sources_) total += source->read.load();
    return total;
}

std::int64_t RecordStream::read(std::size_t source) const {
    return sources_.at(source)->read.load();
}

PreparedText RecordStream::prepare(const ValueTable& context,
                                   const std::function<void(const EventRecord&)>& on_line) {
    const FormatSettings& settings = formatter_.settings();
    TextCounts tally;
    std::vector<Run> runs;
    for (const auto& source : sources_) {
        tally.read += source->read.load();
        tally.skipped += source->skipped;
        // What is left in memory stays there: it fits the run's memory, and
        // a short run is never written to disk at all.
        sort_buffer(*source, source->runs, folder_, true);
        for (Run& run : source->runs) {
            if (run.file) run.file->close();
            runs.push_back(std::move(run));
        }
        source->runs.clear();
        source->buffer.shrink_to_fit();
        source->entries.shrink_to_fit();
    }

    // More runs than are read at once: merged in rounds, the first ones
    // first, into runs of their own, until few enough are left.
    while (runs.size() > sizes_.merge_width) {
        std::vector<const Run*> group;
        for (std::size_t i = 0; i < sizes_.merge_width; ++i) group.push_back(&runs[i]);
        Run merged;
        merged.file = std::make_unique<TemporaryFile>(scratch_target(folder_), false);
        {
            Merge merge(group, folder_);
            std::string out;
            while (RunCursor* cursor = merge.next()) {
                put_unsigned(out, cursor->whole.size());
                out.append(cursor->whole);
                merged.last = cursor->place;
                if (out.size() >= READ_BLOCK) {
                    merged.file->write(out);
                    out.clear();
                }
            }
            merged.file->write(out);
        }
        merged.file->close();
        runs.erase(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(sizes_.merge_width));
        runs.push_back(std::move(merged));
    }

    PreparedText text;
    text.lines_ = std::make_unique<PreparedText::Spool>(folder_, sizes_.spool_bytes);
    RecordFormatter::LineRenderer lines(formatter_);
    std::exception_ptr line_error;
    {
        std::vector<const Run*> all;
        for (const Run& run : runs) all.push_back(&run);
        Merge merge(all, folder_);
        EventRecord record;
        // Duplicates share their time as the terminal wrote it, and with it
        // the time read from it, so they meet within the records of one key;
        // only that key's records are remembered.
        SeenIdentities seen;
        std::uint64_t seen_key = 0;
        std::string identity;
        std::string out;
        std::int64_t number = 0;
        while (RunCursor* cursor = merge.next()) {
            Reader in(cursor->record);
            take_record(in, record);
            if (settings.remove_duplicate) {
                if (seen.empty() || cursor->place.key != seen_key) {
                    seen.clear();
                    seen_key = cursor->place.key;
                }
                identity.clear();
                for (const std::string* part :
                     {&record.device_host, &record.employee_no, &record.time_raw})
                    put_text(identity, *part);
                if (!seen.insert(identity)) {
                    ++tally.duplicates;
                    continue;
                }
            }
            ++number;
            // After a failed line the rest are only counted: the header's
            // count is still the file's, and its failure comes first.
            if (line_error) continue;
            try {
                lines.append(out, record, number, tally);
            } catch (const FormatError&) {
                line_error = std::current_exception();
                continue;
            }
            if (on_line) on_line(record);
            if (out.size() >= (64u << 10)) {
                text.lines_->append(out);
                out.clear();
            }
        }
        text.lines_->append(out);
        tally.written = number;
    }
    runs.clear();  // the sorted runs are gone before the file is written

    ValueTable file_context = context;
    file_context.insert_or_assign("count", tally.written);
    file_context.insert_or_assign("now", plain_datetime(lines.written()));
    text.header_ = formatter_.block_lines(settings.header, file_context);
    std::exception_ptr footer_error;
    try {
        text.footer_ = formatter_.block_lines(settings.footer, file_context);
    } catch (const FormatError&) {
        footer_error = std::current_exception();
    }
    if (line_error) std::rethrow_exception(line_error);
    if (footer_error) std::rethrow_exception(footer_error);
    text.lines_->close();
    text.counts_ = std::move(tally);
    return text;
}

}  // namespace marendo
