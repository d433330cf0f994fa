/*
 * Makes answer bodies in small pieces at the moment they are read, and edits rendered JSON or XML
 * text to get the growing or deeply nested variants. A shared read loop copies from one held piece
 * and asks the concrete body for the next when that one is used up, so each body is a small state
 * machine with a single forward pass. Growth starts from two renderings of one document: their
 * difference becomes a pattern, which the padded and endless bodies repeat with rising serial
 * numbers.
 */
#include "hostile_body.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace isapi_sim {

namespace {

// Serves a queue of pieces; subclasses say what comes after the last one.
class PieceSource : public BodySource {
public:
    std::size_t read(char* out, std::size_t max) override {
        std::size_t done = 0;
        while (done < max) {
            if (at_ == piece_.size()) {
                piece_.clear();
                at_ = 0;
                // Only false ends the body; an empty piece, such as an empty head, just leads to
                // another request. A read after the end asks again, so a finite body has to keep
                // answering false.
                if (!next_piece(piece_)) break;
                continue;
            }
            const std::size_t n = std::min(max - done, piece_.size() - at_);
            std::memcpy(out + done, piece_.data() + at_, n);
            at_ += n;
            done += n;
        }
        return done;
    }

protected:
    // Fills `piece` with what follows; false at the end of the body.
    virtual bool next_piece(std::string& piece) = 0;

private:
    std::string piece_;
    std::size_t at_ = 0;
};

class TextBody final : public PieceSource {
public:
    explicit TextBody(std::string text) : text_(std::move(text)) {}
    // Ask before the first read: sending moves the text out of text_.
    std::optional<std::uint64_t> size() const override { return text_.size(); }

private:
    bool next_piece(std::string& piece) override {
        if (sent_) return false;
        sent_ = true;
        piece = std::move(text_);
        return true;
    }
    std::string text_;
    bool sent_ = false;
};

std::string unit_text(const FillPattern& p, std::uint64_t index) {
    return p.unit_before + std::to_string(p.first_serial + index) + p.unit_after;
}

class PaddedBody final : public PieceSource {
public:
    // Raising the total to head plus tail keeps total_ - sent_ from wrapping below zero when the
    // blanks are counted.
    PaddedBody(FillPattern pattern, std::uint64_t total)
        : p_(std::move(pattern)),
          total_(std::max<std::uint64_t>(total, p_.head.size() + p_.tail.size())) {}
    std::optional<std::uint64_t> size() const override { return total_; }

private:
    bool next_piece(std::string& piece) override {
        switch (stage_) {
            case Stage::head:
                piece = p_.head;
                stage_ = Stage::units;
                break;
            case Stage::units:
                if (!p_.unit_before.empty() || !p_.unit_after.empty()) {
                    std::string unit = unit_text(p_, units_);
                    // A unit goes out only if the tail still fits behind it. With a head of 10
                    // bytes, units of 20, a tail of 5 and a total of 60, two units bring sent_ to
                    // 50, a third would need 75, so the tail follows (55) and then 5 blanks.
                    if (sent_ + unit.size() + p_.tail.size() <= total_) {
                        ++units_;
                        piece = std::move(unit);
                        break;
                    }
                }
                piece = p_.tail;
                stage_ = Stage::blanks;
                break;
            case Stage::blanks:
                // after the document, where blanks are valid in JSON and XML alike
                if (sent_ == total_) return false;
                // Blanks come in pieces of at most 64 KiB, so the padding needs little memory
                // whatever the total.
                piece.assign(
                    static_cast<std::size_t>(std::min<std::uint64_t>(total_ - sent_, 65536)), ' ');
                break;
        }
        // Counts bytes handed to the read loop, which may not have copied them all out yet.
        sent_ += piece.size();
        return true;
    }

    enum class Stage { head, units, blanks };
    FillPattern p_;
    std::uint64_t total_;
    Stage stage_ = Stage::head;
    std::uint64_t sent_ = 0;
    std::uint64_t units_ = 0;
};

class EndlessBody final : public PieceSource {
public:
    explicit EndlessBody(FillPattern pattern) : p_(std::move(pattern)) {}
    std::optional<std::uint64_t> size() const override { return std::nullopt; }

private:
    bool next_piece(std::string& piece) override {
        if (!head_sent_) {
            head_sent_ = true;
            piece = p_.head;
        } else if (p_.unit_before.empty() && p_.unit_after.empty()) {
            piece.assign(65536, ' ');  // nothing to repeat: blanks after the document
        } else {
            piece = unit_text(p_, units_++);
        }
        return true;
    }
    FillPattern p_;
    bool head_sent_ = false;
    std::uint64_t units_ = 0;
};

}  // namespace

std::shared_ptr<BodySource> text_body(std::string text) {
    return std::make_shared<TextBody>(std::move(text));
}

std::optional<FillPattern> fill_pattern(const std::string& plain, const std::string& grown,
                                        const std::string& marker, std::uint64_t first_serial) {
    if (grown.size() <= plain.size()) return std::nullopt;
    const std::size_t inserted = grown.size() - plain.size();
    // Any cut at or after the true insertion point, within the common start,
    // splits both texts alike (the unit is then a rotation of the insertion,
    // which repeats just as well).
    std::size_t cut = 0;
    while (cut < plain.size() && plain[cut] == grown[cut]) ++cut;
    // What follows the insertion must equal the rest of plain, otherwise the texts differ in more
    // than one place.
    if (grown.compare(cut + inserted, std::string::npos, plain, cut) != 0) return std::nullopt;
    // For <L><I>1</I></L> grown by <I>M</I>, the common start runs to 12 characters and takes in
    // the next "<". The unit is then "I>M</I><" and the tail "/L>", which still join into whole
    // elements.
    std::string unit = grown.substr(cut, inserted);
    // The quoted form is tried first so that the quotes go too and a JSON serial becomes a bare
    // number; XML text has no quotes and takes the second search.
    std::string serial = '"' + marker + '"';
    std::size_t at = unit.find(serial);
    if (at == std::string::npos) {
        serial = marker;
        at = unit.find(serial);
    }
    if (at == std::string::npos) return std::nullopt;
    FillPattern p;
    p.head = plain.substr(0, cut);
    p.unit_before = unit.substr(0, at);
    p.unit_after = unit.substr(at + serial.size());
    p.tail = plain.substr(cut);
    p.first_serial = first_serial;
    return p;
}

std::shared_ptr<BodySource> padded_body(FillPattern pattern, std::uint64_t total) {
    return std::make_shared<PaddedBody>(std::move(pattern), total);
}

std::shared_ptr<BodySource> endless_body(FillPattern pattern) {
    return std::make_shared<EndlessBody>(std::move(pattern));
}

// With depth 2 the quoted marker becomes [[]]. A missing marker or a depth of 0 or less returns
// the text unchanged.
std::string nest_json_arrays(const std::string& text, const std::string& marker, int depth) {
    const std::string quoted = '"' + marker + '"';
    const std::size_t at = text.find(quoted);
    if (at == std::string::npos || depth <= 0) return text;
    const auto n = static_cast<std::size_t>(depth);
    std::string out;
    out.reserve(text.size() + 2 * n);
    out.append(text, 0, at);
    out.append(n, '[');
    out.append(n, ']');
    out.append(text, at + quoted.size());
    return out;
}

// With depth 2 and element e the marker becomes <e><e></e></e>. The name is written as given, so a
// caller using a namespace prefix must include it.
std::string nest_xml_elements(const std::string& text, const std::string& marker,
                              const std::string& element, int depth) {
    const std::size_t at = text.find(marker);
    if (at == std::string::npos || depth <= 0) return text;
    const std::string open = "<" + element + ">";
    const std::string close = "</" + element + ">";
    const auto n = static_cast<std::size_t>(depth);
    std::string out;
    out.reserve(text.size() + n * (open.size() + close.size()));
    out.append(text, 0, at);
    for (std::size_t i = 0; i < n; ++i) out += open;
    for (std::size_t i = 0; i < n; ++i) out += close;
    out.append(text, at + marker.size());
    return out;
}

}  // namespace isapi_sim
