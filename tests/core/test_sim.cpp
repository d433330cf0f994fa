// The simulated terminal, checked with clients we did not write (the curl
// program) and by its raw HTTP answers.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "marendo/json.hpp"
#include "support/sim_terminal.hpp"
#include "support/test_paths.hpp"

extern char** environ;

namespace {

using marendo::Json;
using marendo::testing::SimTerminal;

struct Answer {
    int exit_code = -1;
    int status = 0;     // HTTP status of the last answer, from curl's -w
    std::string body;
};

// Runs the system curl program; the status comes from its last output line.
Answer curl(std::vector<std::string> args) {
    std::vector<std::string> all{"curl", "-s", "--noproxy", "*", "--max-time", "30", "-w", "\n%{http_code}"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    Answer a;
    if (rc != 0) {
        ::close(out[0]);
        ADD_FAILURE() << "cannot run curl (is the curl package installed?)";
        return a;
    }
    std::string text;
    char buf[8192];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    a.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const auto nl = text.rfind('\n');
    if (nl != std::string::npos) {
        a.status = std::atoi(text.c_str() + nl + 1);
        a.body = text.substr(0, nl);
    }
    return a;
}

std::vector<std::string> digest(const std::string& password = "demo12345") {
    return {"--digest", "-u", "admin:" + password};
}

TEST(SimCurl, DigestRightPasswordReadsDeviceInfoWrongOneIsRefused) {
    SimTerminal sim({"--model", "DS-K1T341AMF", "--name", "ประตูหน้า"});
    auto args = digest();
    args.push_back(sim.base_url() + "/ISAPI/System/deviceInfo");
    const Answer ok = curl(args);
    ASSERT_EQ(ok.exit_code, 0);
    EXPECT_EQ(ok.status, 200);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(ok.body.c_str())) << ok.body;
    const auto root = doc.document_element();
    EXPECT_STREQ(root.name(), "DeviceInfo");
    EXPECT_STREQ(root.attribute("xmlns").value(), "http://www.isapi.org/ver20/XMLSchema");
    EXPECT_STREQ(root.child_value("model"), "DS-K1T341AMF");
    EXPECT_STREQ(root.child_value("deviceName"), "ประตูหน้า");
    EXPECT_STREQ(root.child_value("deviceType"), "ACS");

    args = digest("demo1234");
    args.push_back(sim.base_url() + "/ISAPI/System/deviceInfo");
    const Answer refused = curl(args);
    EXPECT_EQ(refused.status, 401);

    // curl asks without credentials first, then answers the challenge: 2 + 2
    const Json stats = sim.stats();
    ASSERT_EQ(stats["exchanges"], 4);
    std::vector<int> statuses;
    for (const auto& r : stats["requests"]) statuses.push_back(r["status"].get<int>());
    EXPECT_EQ(statuses, (std::vector<int>{401, 200, 401, 401}));
    EXPECT_EQ(stats["requests"][0]["authorization"], "");
}

}  // namespace
