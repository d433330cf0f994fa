// The connection test on a thread of its own: it returns at once, reports
// through the shared result, and may outlive whoever started it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "marendo/core/connection_check.hpp"
#include "support/sim_terminal.hpp"

namespace marendo {
namespace {

// A gate the fake check waits at until the test opens it.
class Gate final {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Polls `done` every few milliseconds for up to `limit`; whether it came true.
template <class Condition>
bool eventually(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(ConnectionCheckInBackground, ReturnsAtOnceAndReportsWhenTheCheckEnds) {
    auto gate = std::make_shared<Gate>();
    std::string seen_host;
    std::int64_t seen_timeout = 0;
    Device device;
    device.host = "10.1.2.3";
    const int before = running_connection_checks();

    const auto pending =
        start_connection_check(device, 7, [&, gate](const Device& d, std::int64_t t) {
            // Read only after the caller's device has changed and the start
            // has returned: the thread must hold a copy of its own.
            gate->wait();
            seen_host = d.host;
            seen_timeout = t;
            ConnectionCheck check;
            check.ok = true;
            check.info["model"] = "DS-K1T671MF";
            return check;
        });
    // The check is still waiting at the gate: nothing to report yet.
    EXPECT_FALSE(pending->result().has_value());
    EXPECT_EQ(running_connection_checks(), before + 1);
    // The thread works on its own copy.
    device.host = "changed";

    gate->open();
    ASSERT_TRUE(eventually([&] { return pending->result().has_value(); }));
    EXPECT_TRUE(pending->result()->ok);
    EXPECT_EQ(pending->result()->info.at("model"), "DS-K1T671MF");
    EXPECT_EQ(seen_host, "10.1.2.3");
    EXPECT_EQ(seen_timeout, 7);
    EXPECT_TRUE(eventually([&] { return running_connection_checks() == before; }));
}

TEST(ConnectionCheckInBackground, AFailureThatEscapesTheCheckBecomesItsText) {
    const auto pending =
        start_connection_check(Device{}, 1, [](const Device&, std::int64_t) -> ConnectionCheck {
            throw std::runtime_error("no route");
        });
    ASSERT_TRUE(eventually([&] { return pending->result().has_value(); }));
    EXPECT_FALSE(pending->result()->ok);
    EXPECT_EQ(pending->result()->error, "no route");

    const auto odd = start_connection_check(
        Device{}, 1, [](const Device&, std::int64_t) -> ConnectionCheck { throw 42; });
    ASSERT_TRUE(eventually([&] { return odd->result().has_value(); }));
    EXPECT_EQ(odd->result()->error, UNKNOWN_FAILURE);
}

TEST(ConnectionCheckInBackground, TheStarterMayGoFirst) {
    auto gate = std::make_shared<Gate>();
    std::weak_ptr<const PendingCheck> watched;
    const int before = running_connection_checks();
    {
        const auto pending =
            start_connection_check(Device{}, 1, [gate](const Device&, std::int64_t) {
                gate->wait();
                return ConnectionCheck{};
            });
        watched = pending;
    }
    // The thread still holds the result it will fill.
    EXPECT_FALSE(watched.expired());
    gate->open();
    EXPECT_TRUE(eventually([&] { return watched.expired(); }));
    EXPECT_TRUE(eventually([&] { return running_connection_checks() == before; }));
}

TEST(ConnectionCheckInBackground, ATerminalThatNeverAnswersDoesNotHoldTheCaller) {
    auto sim = std::make_unique<testing::SimTerminal>(
        std::vector<std::string>{"--fault", "delay-ms:600000"});
    const int before = running_connection_checks();
    // The real check, with a time-out far longer than this test may take.
    const auto pending = start_connection_check(testing::sim_device(*sim), 600);
    EXPECT_FALSE(pending->result().has_value());
    EXPECT_EQ(running_connection_checks(), before + 1);

    // The terminal goes away mid-request: the test ends with the failure's text.
    sim.reset();
    ASSERT_TRUE(eventually([&] { return pending->result().has_value(); }));
    EXPECT_FALSE(pending->result()->ok);
    EXPECT_FALSE(pending->result()->error.empty());
    EXPECT_TRUE(eventually([&] { return running_connection_checks() == before; }));
}

TEST(ConnectionCheckInBackground, ReadsTheSimulatedTerminal) {
    testing::SimTerminal sim({"--model", "DS-K1T342", "--serial", "SN-BG-1"});
    const auto pending = start_connection_check(testing::sim_device(sim), 10);
    ASSERT_TRUE(eventually([&] { return pending->result().has_value(); }));
    ASSERT_TRUE(pending->result()->ok) << pending->result()->error;
    EXPECT_EQ(pending->result()->info.at("model"), "DS-K1T342");
    EXPECT_EQ(pending->result()->info.at("serial"), "SN-BG-1");
}

}  // namespace
}  // namespace marendo
