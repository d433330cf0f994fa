// Finding what a terminal holds that the ledger does not: every missing event
// lies in a range to read, few counts are asked, and little is read beyond
// what is missing, for the faults a site meets.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marendo/base/datetime.hpp"
#include "marendo/core/gap_search.hpp"

namespace marendo {
namespace {

// Runs find_gaps on invented event times in place of a real terminal and ledger. Both sides are
// sorted lists of seconds: series makes a run, joined merges runs, and count_in counts over a
// range closed at both ends. The first two tests wire those lists into the callbacks of a
// GapSearch, set from and to, and compare the ranges that come back with the lists. One goes
// through a table of cases with limits on requests and reading, the other cuts the request budget,
// and the last test hands over a reversed range.
constexpr std::int64_t kDay = 86400;
const std::int64_t kNow = days_from_civil(2025, 12, 17) * kDay + 18 * 3600;
// Midnight of 2000-01-01 in a zone 14 hours ahead of UTC is 14 hours before midnight UTC, so
// starting here takes in that whole day by any local clock.
const std::int64_t kEarliest = days_from_civil(2000, 1, 1) * kDay - 14 * 3600;
const std::int64_t kFarAhead = kNow + 20 * 366 * kDay;

using Times = std::vector<std::int64_t>;

// `count` events, one every `step` seconds, the last at `last`.
Times series(std::int64_t last, int count, std::int64_t step) {
    // Counts down so the times come out ascending, as count_in needs: series(100, 3, 10) gives 80,
    // 90, 100.
    Times times;
    for (int i = count - 1; i >= 0; --i) times.push_back(last - i * step);
    return times;
}

Times joined(std::initializer_list<Times> parts) {
    Times all;
    // Equal times are kept, not merged, so counts over the joined list still count events. The
    // sort matters because the parts may come in any order.
    for (const Times& part : parts) all.insert(all.end(), part.begin(), part.end());
    std::sort(all.begin(), all.end());
    return all;
}

// Needs an ascending list and from not after to. On {10, 20, 30} the range 10 to 20 gives 2 - 0 =
// 2, both ends counted, while a reversed range such as 25 to 5 would give 0 - 2 = -2.
std::int64_t count_in(const Times& times, std::int64_t from, std::int64_t to) {
    return std::upper_bound(times.begin(), times.end(), to) -
           std::lower_bound(times.begin(), times.end(), from);
}

struct Case {
    const char* what;
    Times terminal;  // what the terminal holds
    Times ledger;    // what was exported
    int most_requests;
    std::int64_t most_read_beyond_missing;
};

TEST(FindGaps, EveryMissingEventIsInARangeToReadAtALowCost) {
    const Times month = series(kNow - 3600, 2000 * 30, 43);  // 30 days at 2,000 a day
    const Times tonight = series(kNow, 40, 60);              // read by the nightly run
    // A log of 60,000 that wrapped: the ledger has the 10,000 before it too.
    const Times overwritten = series(month.front() - 60, 10000, 43);
    const Times battery_day = series(kEarliest + 14 * 3600 + 8 * 3600, 16, 600);  // 2000-01-01
    const Times year_ahead = series(kNow + 366 * kDay, 12, 900);
    const Times typed_ahead = series(kNow + 2 * 366 * kDay, 12, 60);
    const Times restarted = series(kNow - 600, 40, 10);  // a new counter, not yet exported
    Times hole;  // a day in the middle that never reached a file
    Times month_with_hole;
    for (const std::int64_t t : month)
        ((t > kNow - 15 * kDay && t < kNow - 14 * kDay) ? hole : month_with_hole).push_back(t);

    // On the wrapped log the ledger holds 70,040 events against the terminal's 60,040, yet one
    // request must settle it, so the two totals alone cannot be the test. The day that is missing
    // holds about 86400 / 43, or 2,009 events, and there up to 4,000 others may be read with it.
    const std::vector<Case> cases = {
        {"a normal night", joined({month, tonight}), joined({month, tonight}), 1, 0},
        {"a normal night on a log that wrapped", joined({month, tonight}),
         joined({overwritten, month, tonight}), 1, 0},
        {"a terminal that holds nothing", {}, joined({month}), 1, 0},
        {"a day stamped 2000-01-01 by a dead clock battery", joined({battery_day, month}),
         joined({month}), 4, 0},
        {"the same on a log that wrapped", joined({battery_day, month}),
         joined({overwritten, month}), 6, 0},
        {"events stamped a year ahead", joined({month, year_ahead}), joined({month}), 4, 0},
        {"a clock typed two years ahead, set right before the run", joined({month, typed_ahead}),
         joined({overwritten, month}), 4, 0},
        {"a counter that restarted, its events not yet exported", joined({month, restarted}),
         joined({month}), 4, 0},
        {"a day in the middle that never reached a file", joined({month}), month_with_hole, 30,
         4000},
        {"dead battery, year ahead and a wrapped log at once",
         joined({battery_day, month, year_ahead}), joined({overwritten, month}), 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int requests = 0;
        GapSearch search;
        search.terminal_count = [&](std::int64_t from, std::int64_t to) {
            ++requests;
            TerminalCount answer{count_in(c.terminal, from, to), std::nullopt};
            // The first time at or after from belongs to the answer just when it is not past to;
            // otherwise first stays empty and the count is 0.
            const auto first = std::lower_bound(c.terminal.begin(), c.terminal.end(), from);
            if (first != c.terminal.end() && *first <= to) answer.first = *first;
            return answer;
        };
        search.ledger_count = [&](std::int64_t from, std::int64_t to) {
            return count_in(c.ledger, from, to);
        };
        search.ledger_extent =
            [&](std::int64_t from,
                std::int64_t to) -> std::optional<std::pair<std::int64_t, std::int64_t>> {
            const auto first = std::lower_bound(c.ledger.begin(), c.ledger.end(), from);
            const auto last = std::upper_bound(c.ledger.begin(), c.ledger.end(), to);
            if (first == last) return std::nullopt;
            // last is one past the final event in range, so stepping back is valid because the
            // empty range has already returned.
            return std::make_pair(*first, *(last - 1));
        };
        search.from = kEarliest;
        search.to = kFarAhead;
        const GapResult result = find_gaps(search);

        EXPECT_EQ(result.requests, requests);
        EXPECT_LE(result.requests, c.most_requests);
        EXPECT_TRUE(result.within_budget);
        std::int64_t missing = 0;
        for (const std::int64_t t : c.terminal) {
            // An event counts as held when its second is in the ledger, however many events share
            // that second.
            if (std::binary_search(c.ledger.begin(), c.ledger.end(), t)) continue;
            ++missing;
            const bool covered =
                std::any_of(result.ranges.begin(), result.ranges.end(),
                            [&](const GapRange& r) { return r.from <= t && t <= r.to; });
            EXPECT_TRUE(covered) << "missing event at " << t << " not in any range";
        }
        std::int64_t read = 0;
        for (const GapRange& range : result.ranges) {
            EXPECT_EQ(range.terminal, count_in(c.terminal, range.from, range.to));
            EXPECT_EQ(range.ledger, count_in(c.ledger, range.from, range.to));
            read += range.terminal;
        }
        EXPECT_LE(read, missing + c.most_read_beyond_missing);
        // Ranges include both ends, so they must ascend without touching; a shared second would be
        // counted twice in read.
        for (std::size_t i = 1; i < result.ranges.size(); ++i)
            EXPECT_LT(result.ranges[i - 1].to, result.ranges[i].from);
    }
}

TEST(FindGaps, ABudgetSpentReadsWhatIsStillUnclearWhole) {
    // Every 97th of the 5,000 events is left out of the ledger, 52 in all (indexes 0 to 4947). Six
    // requests cannot separate that many holes, so only coverage is checked here and not how much
    // is read beyond them.
    const Times terminal = series(kNow, 5000, 300);
    Times ledger;
    for (std::size_t i = 0; i < terminal.size(); ++i)
        if (i % 97 != 0) ledger.push_back(terminal[i]);  // holes everywhere
    GapSearch search;
    search.terminal_count = [&](std::int64_t from, std::int64_t to) {
        TerminalCount answer{count_in(terminal, from, to), std::nullopt};
        const auto first = std::lower_bound(terminal.begin(), terminal.end(), from);
        if (first != terminal.end() && *first <= to) answer.first = *first;
        return answer;
    };
    search.ledger_count = [&](std::int64_t from, std::int64_t to) {
        return count_in(ledger, from, to);
    };
    search.from = kEarliest;
    search.to = kFarAhead;
    search.max_requests = 6;
    const GapResult result = find_gaps(search);
    EXPECT_LE(result.requests, 6);
    EXPECT_FALSE(result.within_budget);
    for (std::size_t i = 0; i < terminal.size(); i += 97) {
        const std::int64_t t = terminal[i];
        EXPECT_TRUE(std::any_of(result.ranges.begin(), result.ranges.end(),
                                [&](const GapRange& r) { return r.from <= t && t <= r.to; }))
            << "missing event at " << t << " not in any range";
    }
}

TEST(FindGaps, AnEmptySearchAsksNothing) {
    GapSearch search;
    search.terminal_count = [](std::int64_t, std::int64_t) -> TerminalCount {
        ADD_FAILURE() << "asked the terminal";
        return {};
    };
    search.ledger_count = [](std::int64_t, std::int64_t) { return std::int64_t{0}; };
    // The range is reversed, 10 to 5, so it holds no second at all; a call to the terminal would
    // be reported by the callback itself.
    search.from = 10;
    search.to = 5;
    EXPECT_EQ(find_gaps(search).requests, 0);
}

}  // namespace
}  // namespace marendo
