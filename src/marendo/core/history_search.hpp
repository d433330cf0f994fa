#pragma once

// The history window's search as the clerk types it: an employee number and
// the days, in the date forms the download tab takes.

#include <optional>
#include <string>
#include <string_view>

#include "marendo/core/history_report.hpp"

namespace marendo {

struct HistorySearch {
    std::string employee;             // without the blanks around it
    std::optional<HistoryDays> days;  // none: every day
    std::string problem;              // what keeps it from a search, in Thai; empty: none
};

// Both days empty: every day; the last empty: the first day alone.
HistorySearch read_history_search(std::string_view employee, std::string_view from,
                                  std::string_view to);

}  // namespace marendo
