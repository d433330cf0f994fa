#pragma once

// Finding what a terminal holds that the ledger does not, cheaply. A terminal
// answers "how many events from A to B" in one request (a one-record search:
// its total, and the one record, the earliest of the range); the ledger
// answers the same for what was exported, for nothing. Where the terminal
// holds more, the range is narrowed down until reading it whole costs little
// more than counting further, and only those ranges are read.
//
// Terminal logs are circular: the oldest events are overwritten, so a range
// where the terminal holds fewer than were exported is normal. The earliest
// event of a count says where the terminal's log begins; what the ledger has
// before that point the terminal no longer holds, and is left out of the
// comparison. A clock that stamped old or future dates breaks that order;
// those ranges are then split until each side is plain again.
//
// Times are seconds since 1970 UTC; every range is inclusive at both ends.

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace marendo {

// One count of a terminal.
struct TerminalCount {
    std::int64_t count = 0;
    std::optional<std::int64_t> first;  // the time of the range's earliest event
};

struct GapRange {
    std::int64_t from = 0, to = 0;
    std::int64_t terminal = 0;  // the terminal's count there
    std::int64_t ledger = 0;    // the ledger's
};

struct GapSearch {
    // One request to the terminal each.
    std::function<TerminalCount(std::int64_t from, std::int64_t to)> terminal_count;
    std::function<std::int64_t(std::int64_t from, std::int64_t to)> ledger_count;
    // The first and last exported time in a range; optional: without it the
    // ranges are only halved.
    std::function<std::optional<std::pair<std::int64_t, std::int64_t>>(std::int64_t from,
                                                                       std::int64_t to)>
        ledger_extent;
    // From the earliest time a terminal can hold to far past both clocks.
    std::int64_t from = 0, to = 0;
    std::int64_t page_size = 30;  // events per page of a read
    // Counts at most; what is still unclear then is read whole.
    int max_requests = 40;
};

struct GapResult {
    std::vector<GapRange> ranges;  // to read, in time order
    int requests = 0;              // counts asked of the terminal
    bool within_budget = true;     // false: some ranges are read whole for want of counts
};

GapResult find_gaps(const GapSearch& search);

}  // namespace marendo
