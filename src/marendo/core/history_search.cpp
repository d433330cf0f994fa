/*
 * Checks the typed fields in order, the employee number first and then the days, and stops at the
 * first problem, which is returned as a Thai message with the days left unset.
 */
#include "marendo/core/history_search.hpp"

#include <tuple>

#include "marendo/base/text.hpp"
#include "marendo/core/run_dates.hpp"
#include "marendo/core/run_plan.hpp"

namespace marendo {

HistorySearch read_history_search(std::string_view employee, std::string_view from,
                                  std::string_view to) {
    HistorySearch search;
    search.employee = std::string(trim_white_space(employee));
    if (search.employee.empty()) {
        search.problem = "กรุณาใส่รหัสพนักงาน";
        return search;
    }
    from = trim_white_space(from);
    to = trim_white_space(to);
    if (from.empty() && to.empty()) return search;
    // A last day without a first one is refused rather than read as an open range.
    if (from.empty()) {
        search.problem = "กรุณาใส่วันที่เริ่มต้น";
        return search;
    }
    const DateReading first = read_typed_date(from);
    if (!first.date) {
        search.problem = "วันที่เริ่มต้น: " + first.problem;
        return search;
    }
    const DateReading last = to.empty() ? first : read_typed_date(to);
    if (!last.date) {
        search.problem = "วันที่สิ้นสุด: " + last.problem;
        return search;
    }
    const DateTime& a = *first.date;
    const DateTime& b = *last.date;
    // Only the calendar days are compared, so equal days pass as a one-day search; this keeps the
    // order HistoryDays requires.
    if (std::tie(b.year, b.month, b.day) < std::tie(a.year, a.month, a.day)) {
        search.problem = std::string(WARN_DATE_ORDER);
        return search;
    }
    search.days = HistoryDays{a, b};
    return search;
}

}  // namespace marendo
