// The history window's search fields: what they ask for, and what keeps
// them from a search, in the download tab's date words.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "marendo/core/history_search.hpp"

namespace marendo {
namespace {

// A row ends in a usable search or in the message to show. Dates come in day-first or ISO order
// and in Buddhist or Gregorian years: 14/11/2569 is 14/11/2026, as 2569 - 543 = 2026.
TEST(HistorySearchFields, TypedNumbersAndDatesBecomeASearchOrSayWhatIsWrong) {
    struct Case {
        const char* employee;
        const char* from;
        const char* to;
        const char* problem;
        // Empty both for a search without dates and for a refused one; the problem text tells the
        // two apart.
        std::optional<std::pair<int, int>> days;  // first and last day of November 2026
    };
    // A start date alone stands for that single day, so it gives 14 to 14. An end date alone is
    // refused, and so is an end before the start.
    const Case cases[] = {
        {" 1001 ", "", "", "", std::nullopt},
        {"1001", "14/11/2569", "", "", std::pair{14, 14}},
        {"1001", "2026-11-14", "14/11/2026", "", std::pair{14, 14}},
        {"1001", " 1/11/2569", "30-11-2569 ", "", std::pair{1, 30}},
        {"", "14/11/2569", "", "กรุณาใส่รหัสพนักงาน", std::nullopt},
        {"  ", "", "", "กรุณาใส่รหัสพนักงาน", std::nullopt},
        {"1001", "", "14/11/2569", "กรุณาใส่วันที่เริ่มต้น", std::nullopt},
        {"1001", "31/11/2569", "", "วันที่เริ่มต้น: ไม่มีวันที่ 31/11/2569", std::nullopt},
        {"1001", "14/11/2569", "พรุ่งนี้",
         "วันที่สิ้นสุด: รูปแบบวันที่ไม่ถูกต้อง ใช้ ปปปป-ดด-วว เช่น 2569-08-05 หรือ 05/08/2569", std::nullopt},
        {"1001", "15/11/2569", "14/11/2569", "วันที่สิ้นสุดต้องไม่น้อยกว่าวันที่เริ่มต้น", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.employee) + "|" + c.from + "|" + c.to);
        const HistorySearch search = read_history_search(c.employee, c.from, c.to);
        EXPECT_EQ(search.problem, c.problem);
        if (search.problem.empty()) {
            EXPECT_EQ(search.employee, "1001");
        }
        // Fatal because the lines below dereference search.days, which must hold a value by then.
        ASSERT_EQ(search.days.has_value(), c.days.has_value());
        if (!c.days) continue;
        EXPECT_EQ(search.days->first.year, 2026);
        EXPECT_EQ(search.days->first.month, 11);
        EXPECT_EQ(search.days->first.day, c.days->first);
        EXPECT_EQ(search.days->second.month, 11);
        EXPECT_EQ(search.days->second.day, c.days->second);
    }
}

}  // namespace
}  // namespace marendo
