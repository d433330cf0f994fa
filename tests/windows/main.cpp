// The Windows checks' entry: GoogleTest, or with "--probe" the child program of
// the program-folder checks (test_program_folder.cpp), which reports what the
// program sees when it starts from a copy of itself in another folder.

#include <cstdlib>
#include <ctime>
#include <string_view>

#include <gtest/gtest.h>

#include "windows_support.hpp"

int main(int argc, char** argv) {
    // Wine hands the whole Unix environment to Windows programs, TZ included;
    // the C runtime would read a Unix zone name such as America/New_York as a
    // zone of its own making. A Windows desktop has no TZ, so the runtime takes
    // the zone from the system, as it does for the program's users.
    _putenv("TZ=");
    _tzset();
    if (argc == 2 && std::string_view(argv[1]) == "--probe")
        return marendo::windows_checks::program_folder_probe();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
