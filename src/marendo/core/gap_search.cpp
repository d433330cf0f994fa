#include "marendo/core/gap_search.hpp"

#include <algorithm>

namespace marendo {

namespace {

std::int64_t pages(std::int64_t events, std::int64_t page_size) {
    return events <= 0 ? 0 : (events + page_size - 1) / page_size;
}

class Finder final {
public:
    explicit Finder(const GapSearch& search)
        : search_(search), page_size_(std::max<std::int64_t>(1, search.page_size)) {}

    GapResult run() {
        if (search_.from > search_.to) return std::move(result_);
        const TerminalCount top = count(search_.from, search_.to);
        visit({search_.from, search_.to, top.count, top.first, true});
        std::sort(result_.ranges.begin(), result_.ranges.end(),
                  [](const GapRange& a, const GapRange& b) { return a.from < b.from; });
        return std::move(result_);
    }

private:
    // A range, the terminal's count there and, when `first_known`, where its
    // earliest event lies (none: the range holds nothing).
    struct Node {
        std::int64_t from, to, terminal;
        std::optional<std::int64_t> first;
        bool first_known;
    };

    TerminalCount count(std::int64_t from, std::int64_t to) {
        ++result_.requests;
        return search_.terminal_count(from, to);
    }
    bool can_count() const { return result_.requests < search_.max_requests; }

    void read(std::int64_t from, std::int64_t to, std::int64_t terminal) {
        result_.ranges.push_back({from, to, terminal, search_.ledger_count(from, to)});
    }

    void visit(Node node) {
        if (node.terminal <= 0 || node.from > node.to) return;
        std::int64_t missing = 0;
        if (node.first_known) {
            if (!node.first) return;
            // Nothing of the terminal's lies before its earliest event here;
            // what the ledger has before it was overwritten. At that second
            // itself the terminal may keep some and have lost others.
            node.from = std::clamp(*node.first, node.from, node.to);
            const std::int64_t with_first = search_.ledger_count(node.from, node.to);
            const std::int64_t after_first =
                node.from < node.to ? search_.ledger_count(node.from + 1, node.to) : 0;
            if (after_first <= node.terminal && node.terminal <= with_first) return;
            missing = node.terminal - with_first;
        } else {
            const std::int64_t ledger = search_.ledger_count(node.from, node.to);
            if (node.terminal == ledger) return;
            if (node.terminal < ledger) {
                // Fewer than exported: overwritten, or hiding something
                // behind the loss. Where its log begins tells which.
                if (!can_count()) {
                    result_.within_budget = false;
                    return;
                }
                const TerminalCount again = count(node.from, node.to);
                visit({node.from, node.to, again.count, again.first, true});
                return;
            }
            missing = node.terminal - ledger;
        }
        if (missing > 0 && (node.from == node.to ||
                            pages(node.terminal, page_size_) <= pages(missing, page_size_) + 2)) {
            read(node.from, node.to, node.terminal);
            return;
        }
        if (!can_count()) {
            result_.within_budget = false;
            read(node.from, node.to, node.terminal);
            return;
        }
        split(node);
    }

    // Apart first what lies before and after the exported events (dates no
    // export ever saw: a battery's 2000-01-01, a clock years ahead); inside,
    // halves.
    void split(const Node& node) {
        std::optional<std::pair<std::int64_t, std::int64_t>> extent;
        if (search_.ledger_extent) extent = search_.ledger_extent(node.from, node.to);
        std::vector<std::pair<std::int64_t, std::int64_t>> parts;
        if (extent && (extent->first > node.from || extent->second < node.to) &&
            extent->first <= extent->second) {
            if (extent->first > node.from) parts.emplace_back(node.from, extent->first - 1);
            parts.emplace_back(extent->first, extent->second);
            if (extent->second < node.to) parts.emplace_back(extent->second + 1, node.to);
        } else {
            if (node.from == node.to) {
                read(node.from, node.to, node.terminal);
                return;
            }
            const std::int64_t middle = node.from + (node.to - node.from) / 2;
            parts = {{node.from, middle}, {middle + 1, node.to}};
        }
        // Every part but the largest by ledger is counted; that one's count
        // is what remains. Its earliest event is known only when everything
        // before it is empty.
        std::size_t derived = 0;
        std::int64_t most = -1;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const std::int64_t ledger = search_.ledger_count(parts[i].first, parts[i].second);
            if (ledger > most) most = ledger, derived = i;
        }
        std::vector<Node> children;
        std::int64_t counted = 0;
        bool empty_before = true;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i == derived) {
                children.push_back({parts[i].first, parts[i].second, 0, std::nullopt, false});
                continue;
            }
            if (!can_count()) {
                result_.within_budget = false;
                read(node.from, node.to, node.terminal);
                return;
            }
            const TerminalCount part = count(parts[i].first, parts[i].second);
            counted += part.count;
            children.push_back({parts[i].first, parts[i].second, part.count, part.first, true});
        }
        for (std::size_t i = 0; i < derived; ++i)
            empty_before = empty_before && children[i].terminal == 0;
        Node& rest = children[derived];
        rest.terminal = std::max<std::int64_t>(0, node.terminal - counted);
        if (empty_before && node.first_known) {
            rest.first = node.first;
            rest.first_known = true;
        }
        for (Node& child : children) visit(child);
    }

    const GapSearch& search_;
    const std::int64_t page_size_;
    GapResult result_;
};

}  // namespace

GapResult find_gaps(const GapSearch& search) {
    return Finder(search).run();
}

}  // namespace marendo
