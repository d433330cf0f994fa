#pragma once

// How runs end, as one table for the window's tests and the exporter's: each
// case sets up two simulated terminals, a format and what the output folder
// already holds, and says how the run must end — the box (or the refusal),
// the lines it must list, the files left in the folder and the exporter's
// exit status.

#include <string>
#include <vector>

#include "marendo/base/json.hpp"

namespace marendo::testing {

struct EndingTerminal {
    std::string name;
    bool wrong_password = false;
    std::vector<std::string> sim_options{};  // more options for its simulated terminal
};

struct EndingCase {
    const char* what;
    Json format;  // members of the settings' "format"
    std::vector<EndingTerminal> terminals;
    // Placed in the output folder before the run: "name" a file, "name/" a folder.
    std::vector<std::string> before{};
    bool refused = false;   // refused before any terminal is contacted
    bool warning = false;   // the warning box (else the information box)
    std::vector<std::string> lines{};  // what the box (or the refusal) must say
    std::vector<std::string> files{};  // the regular files in the folder afterwards
    int exit_status = 0;
};

// Each terminal has 2 events on 5 August 2026; the range is 4–6 August; the
// files are named "{device}.txt".
inline std::vector<EndingCase> run_endings() {
    const Json named = Json{{"filename_template", "{device}.txt"}};
    Json header = named;
    header["header"] = "{device[3]}";
    Json fault = named;
    fault["line_template"] = "{emp_code}";
    Json narrow_id = named;
    narrow_id["line_template"] = "{id:<2}|{device}";
    Json cut = named;
    cut["line_template"] = "{id}|{device:.4}";
    return {
        {"everything whole", named, {{"ก"}, {"ข"}}, {}, false, false,
         {"ดึงข้อมูลเสร็จสิ้น", "บันทึก 2 ไฟล์ไว้ที่"}, {"ก.txt", "ข.txt"}, 0},
        {"a header that fails for one terminal only", header, {{"A"}, {"ประตู"}}, {}, false, true,
         {"ดึงข้อมูลไม่ครบ", "  • บันทึกไฟล์ไม่สำเร็จ (A): "}, {"ประตู.txt"}, 1},
        {"a file that cannot be written", named, {{"ก"}, {"ข"}}, {"ข.txt/"}, false, true,
         {"ดึงข้อมูลไม่ครบ", "  • บันทึกไฟล์ไม่สำเร็จ (ข): ข.txt ("}, {"ก.txt"}, 1},
        {"an earlier file beside a failed terminal", named, {{"ก"}, {"ข", true}}, {"ข.txt"},
         false, true,
         {"  • ข — อ่านไม่สำเร็จ: ", "  • ไฟล์เดิม ข.txt ยังอยู่ และไม่ใช่ผลของครั้งนี้"},
         {"ก.txt", "ข.txt"}, 1},
        {"a clock ten minutes ahead", named, {{"ก", false, {"--clock-offset", "600"}}, {"ข"}}, {},
         false, true, {"ดึงข้อมูลเสร็จสิ้น แต่มีคำเตือน", "  • นาฬิกาของ ก ต่างจากคอมพิวเตอร์ เร็วกว่า 10 นาที"},
         {"ก.txt", "ข.txt"}, 0},
        {"a template fault", fault, {{"ก"}, {"ข"}}, {}, true, true, {"{emp_code}"}, {}, 2},
        {"employee numbers wider than their column", narrow_id, {{"ก"}, {"ข"}}, {}, false, true,
         {"ดึงข้อมูลไม่ครบ", "  • รหัสพนักงานยาวเกินคอลัมน์ 4 บรรทัด (เขียนเต็มโดยไม่ตัด):"},
         {"ก.txt", "ข.txt"}, 1},
        {"values cut to their width", cut, {{"ประตูหน้า"}, {"ประตูหลัง"}}, {}, false, true,
         {"ดึงข้อมูลเสร็จสิ้น แต่มีคำเตือน", "  • ตัด 4 ค่าที่ยาวเกินความกว้าง:"},
         {"ประตูหน้า.txt", "ประตูหลัง.txt"}, 0},
    };
}

}  // namespace marendo::testing
