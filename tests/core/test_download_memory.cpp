// A run's memory does not grow with its events: two million events of one
// terminal, duplicates looked for, go from the pages to the file while the
// process's peak resident memory (read from the kernel) stays under 64 MB.

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "marendo/core/download.hpp"
#include "support/sim_terminal.hpp"
#include "support/test_paths.hpp"

namespace marendo {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t GOAL_KB = 64 * 1024;

// The process's peak resident memory so far (VmHWM), in kB; 0 when unknown.
std::int64_t peak_resident_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
    return 0;
}

TEST(RunMemory, TwoMillionEventsStayUnderTheGoal) {
    constexpr std::int64_t EVENTS = 2'000'000;
    testing::TempDir dir;
    testing::SimTerminal sim({"--events", std::to_string(EVENTS), "--first-day", "2026-08-01",
                              "--days", "7", "--max-results", "1000", "--password", "demo12345"});
    Device device;
    device.name = "ประตูใหญ่";
    device.host = sim.host();
    device.port = sim.port();
    device.username = "admin";
    device.password = "demo12345";

    RunInputs inputs;
    inputs.devices = {device};
    inputs.start_at = DateTime{2026, 8, 1, 0, 0, 0, 0, std::nullopt};
    inputs.end_at = DateTime{2026, 8, 7, 23, 59, 59, 0, std::nullopt};
    inputs.folder = dir.path();
    inputs.format.remove_duplicate = true;  // the filter that once held every record
    inputs.format.filename_template = "{device}.txt";
    inputs.timeout = 60;
    inputs.page_size = 1000;
    inputs.event_names = std::make_shared<const EventNames>();

    const std::int64_t before = peak_resident_kb();
    auto channel = std::make_shared<RunChannel>();
    DownloadRun(inputs, channel).run();
    std::optional<RunOutcome> outcome;
    while (auto message = channel->messages.try_take())
        if (auto* done = std::get_if<RunOutcome>(&*message)) outcome = std::move(*done);
    const std::int64_t peak = peak_resident_kb();

    ASSERT_TRUE(outcome.has_value());
    ASSERT_EQ(outcome->files.size(), 1u);
    const FileOutcome& file = outcome->files[0];
    EXPECT_EQ(file.state, FileState::whole) << file.why;
    EXPECT_EQ(file.counts.read, EVENTS);
    EXPECT_EQ(file.counts.written + file.counts.duplicates + file.counts.skipped, EVENTS);
    // Every line is in the file, and only the file is left in the folder.
    std::ifstream written(file.path, std::ios::binary);
    std::int64_t lines = 0;
    for (std::string line; std::getline(written, line);) ++lines;
    EXPECT_EQ(lines, file.counts.written);
    std::int64_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);

    RecordProperty("peak_resident_kb", std::to_string(peak));
    std::printf("peak resident memory: %lld kB before the run, %lld kB after (goal %lld kB)\n",
                static_cast<long long>(before), static_cast<long long>(peak),
                static_cast<long long>(GOAL_KB));
    ASSERT_GT(peak, 0) << "the kernel did not say";
    EXPECT_LT(peak, GOAL_KB);
}

}  // namespace
}  // namespace marendo
