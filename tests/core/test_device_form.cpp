// The terminal editor's logic: building a record from the typed fields, the
// texts of table and list rows, moving terminals, and the connection test
// against the simulated terminal.

#include <climits>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "marendo/base/text.hpp"
#include "marendo/core/device_form.hpp"
#include "marendo/http/http_digest.hpp"
#include "support/sim_terminal.hpp"

namespace marendo {
namespace {

// Fills the five text fields; the two switches keep the defaults of DeviceFields, so a test that
// cares about them sets them afterwards. The default password is empty, which build_device
// accepts.
DeviceFields fields(std::string name, std::string host, std::string port,
                    std::string username = "admin", std::string password = "") {
    DeviceFields f;
    f.name = std::move(name);
    f.host = std::move(host);
    f.port = std::move(port);
    f.username = std::move(username);
    f.password = std::move(password);
    return f;
}

// Compares field by field so that a failure names the field that differs. The read flag is not
// part of the comparison; the EditedDevice test looks at that one.
void expect_same(const Device& got, const Device& want) {
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.host, want.host);
    EXPECT_EQ(got.port, want.port);
    EXPECT_EQ(got.username, want.username);
    EXPECT_EQ(got.password, want.password);
    EXPECT_EQ(got.use_https, want.use_https);
    EXPECT_EQ(got.enabled, want.enabled);
}

TEST(BuildDevice, NameFallsBackToHostAndBlanksAreTrimmedExceptInThePassword) {
    struct Case {
        DeviceFields in;
        std::string name, host, username, password;
    };
    const std::vector<Case> cases = {
        {fields("", "10.0.0.5", "80"), "10.0.0.5", "10.0.0.5", "admin", ""},
        {fields("   ", " 10.0.0.5 ", "80"), "10.0.0.5", "10.0.0.5", "admin", ""},
        {fields("  ประตูหน้า ", "10.0.0.5", "80"), "ประตูหน้า", "10.0.0.5", "admin", ""},
        {fields("ประตู", "10.0.0.5", "80", "  op  ", "  pa ss  "), "ประตู", "10.0.0.5", "op",
         "  pa ss  "},
        {fields("a", "host", "80", "\tuser\n", "\tsecret\n"), "a", "host", "user", "\tsecret\n"},
        // A no-break space and an ideographic space pasted from elsewhere are blanks too.
        {fields("\u00a0x\u3000", "\u00a0h.local\u00a0", "80", "\u2003u", " "), "x", "h.local", "u",
         " "},
        // Blanks inside a value stay.
        {fields("ประตู  หลัง", "host", "80", "a b"), "ประตู  หลัง", "host", "a b", ""},
    };
    for (const Case& c : cases) {
        // Name and host together tell the rows apart in a failure, as several rows share a host.
        SCOPED_TRACE(c.in.name + "|" + c.in.host);
        const DeviceBuild built = build_device(c.in);
        ASSERT_TRUE(built.device.has_value()) << built.warning;
        // A built device and a warning exclude each other: success leaves the warning empty, and
        // the refusals tested below give a warning and no device.
        EXPECT_TRUE(built.warning.empty());
        EXPECT_EQ(built.device->name, c.name);
        EXPECT_EQ(built.device->host, c.host);
        EXPECT_EQ(built.device->username, c.username);
        EXPECT_EQ(built.device->password, c.password);
    }
}

TEST(BuildDevice, PortRule) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> port;  // nothing: the port warning
    };
    // Blank text means port 80. Otherwise the text must be one whole decimal number, with a sign
    // and leading zeros allowed, that fits a signed 64-bit integer: 9223372036854775807 passes and
    // one more is refused. The TCP range is not applied here, so 0, -5 and 70000 are kept as
    // typed. Blanks inside, fractions, exponents, hex and Thai digits are refused.
    const std::vector<Case> cases = {
        {"", 80},
        {"   ", 80},
        {"8080", 8080},
        {" 8080 ", 8080},
        {"+81", 81},
        {"0", 0},
        {"-5", -5},
        {"0080", 80},
        {"70000", 70000},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"abc", std::nullopt},
        {"80a", std::nullopt},
        {"8 0", std::nullopt},
        {"80.0", std::nullopt},
        {"1e3", std::nullopt},
        {"0x50", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"- 1", std::nullopt},
        {"๘๐", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("port text '" + c.text + "'");
        // The text goes through the parser by itself and then through the whole form, so the two
        // cannot come to disagree about what a port is. The host is valid in each round, which
        // leaves the port as the one possible cause of a warning.
        EXPECT_EQ(parse_port_text(c.text), c.port);
        const DeviceBuild built = build_device(fields("n", "10.0.0.5", c.text));
        if (c.port) {
            ASSERT_TRUE(built.device.has_value()) << built.warning;
            EXPECT_EQ(built.device->port, *c.port);
        } else {
            EXPECT_FALSE(built.device.has_value());
            EXPECT_EQ(built.warning, WARN_PORT_NOT_NUMBER);
        }
    }
}

TEST(BuildDevice, HostIsCheckedBeforePort) {
    // With an empty host and port \"abc\" both fields are wrong, and the warning must still be the
    // one about the host. A host made of blanks, tabs or line ends counts as missing.
    for (const std::string host : {"", "  ", "\t\n"}) {
        for (const std::string port : {"80", "abc"}) {
            const DeviceBuild built = build_device(fields("name", host, port));
            EXPECT_FALSE(built.device.has_value());
            EXPECT_EQ(built.warning, WARN_HOST_REQUIRED)
                << "host '" << host << "' port '" << port << "'";
        }
    }
}

TEST(BuildDevice, SwitchesAreTakenAsTicked) {
    for (const bool https : {false, true}) {
        for (const bool enabled : {false, true}) {
            // Port 443 stands with HTTPS off as well: building a device does not adjust the port
            // to the switch. That is the work of port_for_https while the form is being edited.
            DeviceFields f = fields("n", "h", "443");
            f.use_https = https;
            f.enabled = enabled;
            const DeviceBuild built = build_device(f);
            ASSERT_TRUE(built.device.has_value());
            EXPECT_EQ(built.device->use_https, https);
            EXPECT_EQ(built.device->enabled, enabled);
        }
    }
}

TEST(BuildDevice, FieldsOfADeviceBuildTheSameDevice) {
    // The values differ from the defaults checked below, so a field lost on the way through the
    // form would show. Port -1 must survive as the text \"-1\", and the blanks around the password
    // must come back too.
    Device device;
    device.name = "ประตูหลัง";
    device.host = "cam.example";
    device.port = -1;
    device.username = "operator";
    device.password = " p w ";
    device.use_https = true;
    device.enabled = false;
    const DeviceFields f = DeviceFields::of(device);
    EXPECT_EQ(f.port, "-1");
    const DeviceBuild built = build_device(f);
    ASSERT_TRUE(built.device.has_value());
    expect_same(*built.device, device);

    // A new terminal's fields show the record's defaults.
    const DeviceFields fresh = DeviceFields::of(Device{});
    EXPECT_EQ(fresh.name, "เครื่องใหม่");
    EXPECT_EQ(fresh.host, "192.168.1.64");
    EXPECT_EQ(fresh.port, "80");
    EXPECT_EQ(fresh.username, "admin");
    EXPECT_EQ(fresh.password, "");
    EXPECT_FALSE(fresh.use_https);
    EXPECT_TRUE(fresh.enabled);
}

// Sets what the row and move tests look at. Username and password stay at the defaults of Device,
// which is why the expected table rows show \"admin\".
Device terminal(std::string name, std::string host, std::int64_t port, bool enabled = true) {
    Device device;
    device.name = std::move(name);
    device.host = std::move(host);
    device.port = port;
    device.enabled = enabled;
    return device;
}

// Names make file names and tell the log's lines apart, so a name another
// terminal has is refused, as Windows would see the two file names.
TEST(BuildDevice, RefusesANameAnotherTerminalHas) {
    // The third name is stored with blanks around it and must still clash with the same name typed
    // without them, so both sides are compared trimmed. \"Office A\" against \"office a\" shows
    // that case does not count.
    const std::vector<std::string> taken{"ประตูหน้า", "Office A", " โรงงาน "};
    struct Case {
        const char* name;
        const char* host;
        bool refused;
    };
    const Case cases[] = {
        {"ประตูหน้า", "10.0.0.9", true},
        {"  ประตูหน้า ", "10.0.0.9", true},
        {"office a", "10.0.0.9", true},
        {"โรงงาน", "10.0.0.9", true},
        {"ประตูหลัง", "10.0.0.9", false},
        {"Office A2", "10.0.0.9", false},
        // An empty name becomes the host, which is then what must be free.
        {"", "Office A", true},
        {"", "10.0.0.9", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DeviceBuild built = build_device(fields(c.name, c.host, "80"), taken);
        // The double negation turns the optional into a plain bool: true when no device was built,
        // which is what the refused column holds.
        EXPECT_EQ(!built.device.has_value(), c.refused);
        if (c.refused) {
            // The warning is built from what the clerk typed, or from the host when the name was
            // left empty. It quotes that text trimmed, hence the second check: \"  ประตูหน้า \"
            // must appear between the quotation marks without its blanks.
            const std::string shown = c.name[0] != '\0' ? std::string(c.name) : c.host;
            EXPECT_EQ(built.warning, duplicate_name_warning(shown));
            EXPECT_NE(built.warning.find("“" + std::string(trim_white_space(shown)) + "”"),
                      std::string::npos);
        }
    }
    // The host and port are still looked at first.
    EXPECT_EQ(build_device(fields("ประตูหน้า", "", "80"), taken).warning, WARN_HOST_REQUIRED);
    // With no other terminals there is nothing to clash with, so a name refused above is accepted.
    EXPECT_TRUE(build_device(fields("ประตูหน้า", "10.0.0.9", "80"), {}).device.has_value());
}

TEST(NamesTaken, OthersNamesButNotOnesTheEditedTerminalSharesAlready) {
    std::vector<Device> devices(4);
    devices[0].name = "ประตูหน้า";
    devices[1].name = "ประตูหน้า";  // a settings file written before names were checked
    devices[2].name = "โรงงาน";
    devices[3].name = "Office";
    using Names = std::vector<std::string>;
    // No index means a new terminal, which must avoid the name of each terminal in the list.
    EXPECT_EQ(names_taken(devices, std::nullopt),
              (Names{"ประตูหน้า", "ประตูหน้า", "โรงงาน", "Office"}));
    // Editing terminal 0 leaves out its own name and the equal name of terminal 1. Otherwise
    // neither of two terminals that already share a name could be saved again without renaming it.
    EXPECT_EQ(names_taken(devices, 0), (Names{"โรงงาน", "Office"}));
    EXPECT_EQ(names_taken(devices, 2), (Names{"ประตูหน้า", "ประตูหน้า", "Office"}));
    // Renaming the second duplicate to the third terminal's name is still refused.
    EXPECT_FALSE(build_device(fields("โรงงาน", "10.0.0.1", "80"), names_taken(devices, 1)).device);
    // Keeping the shared name is allowed, because names_taken left both copies out.
    EXPECT_TRUE(build_device(fields("ประตูหน้า", "10.0.0.1", "80"), names_taken(devices, 1)).device);
}

TEST(CarriedChoice, KeepsTheClerksChoiceAcrossChanges) {
    // Enabled is the one field of the new list that this test varies; the expected choice follows
    // from it, the old list and the origin.
    const auto device = [](bool enabled) {
        Device d;
        d.enabled = enabled;
        return d;
    };
    // Before: A chosen, B (enabled) left out by the clerk, C disabled.
    const std::vector<ListedDevice> before{{true, true}, {true, false}, {false, false}};
    using Origin = std::vector<std::optional<std::size_t>>;
    // For each entry of the new list, origin holds its index in the old list, or nothing when the
    // entry is new. That lets a choice follow its terminal through moves and deletions.
    struct Case {
        const char* what;
        Origin origin;
        std::vector<Device> after;
        std::vector<bool> want;
    };
    // An entry that was enabled before and still is keeps its choice, so B stays left out after an
    // edit. One that becomes enabled, or is new and enabled, is chosen; a disabled one is not. In
    // \"move A down\" the origin {1, 0, 2} puts B first, so the choice {true, false, false}
    // becomes {false, true, false}.
    const std::vector<Case> cases = {
        {"add an enabled one",
         {0, 1, 2, std::nullopt},
         {device(true), device(true), device(false), device(true)},
         {true, false, false, true}},
        {"add a disabled one",
         {0, 1, 2, std::nullopt},
         {device(true), device(true), device(false), device(false)},
         {true, false, false, false}},
        {"edit B, still enabled",
         {0, 1, 2},
         {device(true), device(true), device(false)},
         {true, false, false}},
        {"edit C, now enabled",
         {0, 1, 2},
         {device(true), device(true), device(true)},
         {true, false, true}},
        {"edit A, now disabled",
         {0, 1, 2},
         {device(false), device(true), device(false)},
         {false, false, false}},
        {"move A down",
         {1, 0, 2},
         {device(true), device(true), device(false)},
         {false, true, false}},
        {"delete A", {1, 2}, {device(true), device(false)}, {false, false}},
        {"delete B", {0, 2}, {device(true), device(false)}, {true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(carried_choice(before, c.origin, c.after), c.want);
    }
}

// Ticking "ใช้ HTTPS" moves the usual port along, never a port of the clerk's.
TEST(PortForHttps, SwitchesEightyAndFourFourThreeOnly) {
    // An empty port counts as the usual one and becomes 443 when HTTPS is ticked. Text that is no
    // number comes back as typed, leaving the complaint to build_device. 443 with HTTPS on and 80
    // with it off already fit and stay.
    const struct {
        const char* port;
        bool https;
        const char* expected;
    } cases[] = {
        {"80", true, "443"},  {"443", false, "80"},   {" 80 ", true, "443"},
        {"", true, "443"},    {"8080", true, "8080"}, {"8443", false, "8443"},
        {"443", true, "443"}, {"80", false, "80"},    {"abc", true, "abc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(port_for_https(c.port, c.https), c.expected) << c.port << " " << c.https;
}

// The "อ่าน" tick survives an edit unless the edit switched the terminal on
// or off; a new terminal is read when it is on.
TEST(EditedDevice, KeepsTheReadTickUnlessEnabledChanged) {
    // When enabled is the same before and after, the old tick stays, even the pairing of disabled
    // with ticked in the last row. When enabled changes, the tick follows it: off clears it and on
    // sets it.
    const struct {
        bool enabled_before, read_before, enabled_after, read_after;
    } cases[] = {
        {true, false, true, false}, {true, true, true, true},   {true, true, false, false},
        {false, false, true, true}, {false, true, false, true},
    };
    for (const auto& c : cases) {
        Device before;
        before.enabled = c.enabled_before;
        before.read = c.read_before;
        Device edited;
        edited.enabled = c.enabled_after;
        edited.read = !c.read_after;  // whatever the editor built is replaced
        EXPECT_EQ(edited_device(edited, before).read, c.read_after)
            << c.enabled_before << c.read_before << c.enabled_after;
    }
    // A device built from the form alone has no earlier tick to keep, so read follows enabled.
    DeviceFields off = DeviceFields::of(Device{});
    off.enabled = false;
    EXPECT_FALSE(build_device(off).device->read);
    EXPECT_TRUE(build_device(DeviceFields::of(Device{})).device->read);
}

TEST(RowTexts, TableListAndQuestion) {
    const Device on = terminal("ประตูหน้า", "10.0.0.5", 80);
    const Device off = terminal("โรงอาหาร", "cam.local", 8443, false);

    // The five columns are name, host, port, username and whether the terminal is enabled, in Thai
    // words for yes and no.
    EXPECT_EQ(device_row(on),
              (std::array<std::string, 5>{"ประตูหน้า", "10.0.0.5", "80", "admin", "ใช่"}));
    EXPECT_EQ(device_row(off),
              (std::array<std::string, 5>{"โรงอาหาร", "cam.local", "8443", "admin", "ไม่"}));
    // A port outside the TCP range is shown as it is stored, sign included.
    EXPECT_EQ(device_row(terminal("x", "h", -3))[2], "-3");

    // An enabled terminal gets no remark in the list; a disabled one has it added at the end of
    // the same text.
    EXPECT_EQ(device_list_text(on), "ประตูหน้า  —  10.0.0.5:80");
    EXPECT_EQ(device_list_text(off), "โรงอาหาร  —  cam.local:8443  (ปิดใช้งาน)");

    EXPECT_EQ(delete_question(on), "ลบเครื่อง “ประตูหน้า” (10.0.0.5) ใช่หรือไม่?");
}

TEST(MoveDevice, SwapsNeighboursAndRefusesTheEnds) {
    struct Case {
        std::int64_t index, offset;
        bool moved;
        std::string order;  // names after the call
    };
    // The call exchanges the entries at index and index + offset, so {0, 2} turns \"abc\" into
    // \"cba\" and does not shift b along. Both places must lie in the list: {3, -1} would reach c
    // from outside and is refused. An offset of 0 counts as not moved, and the extreme values must
    // be refused without the sum running over.
    const std::vector<Case> cases = {
        {0, -1, false, "abc"},
        {2, 1, false, "abc"},
        {0, 1, true, "bac"},
        {1, -1, true, "bac"},
        {1, 1, true, "acb"},
        {2, -1, true, "acb"},
        {0, 2, true, "cba"},
        {-1, 1, false, "abc"},
        {3, -1, false, "abc"},
        {1, 0, false, "abc"},
        {0, INT64_MAX, false, "abc"},
        {2, INT64_MIN, false, "abc"},
        {INT64_MAX, INT64_MIN, false, "abc"},
    };
    for (const Case& c : cases) {
        std::vector<Device> devices = {terminal("a", "1", 1), terminal("b", "2", 2),
                                       terminal("c", "3", 3)};
        EXPECT_EQ(move_device(devices, c.index, c.offset), c.moved) << c.index << " " << c.offset;
        std::string order;
        // One letter per terminal makes the new order a short text. A refused move must leave it
        // at \"abc\".
        for (const Device& d : devices) order += d.name;
        EXPECT_EQ(order, c.order) << c.index << " " << c.offset;
    }
    std::vector<Device> none;
    EXPECT_FALSE(move_device(none, 0, 1));
    EXPECT_FALSE(move_device(none, 0, -1));
}

TEST(TestTexts, BoxesOfBothConnectionTests) {
    // The MAC address is in the map but in neither box. The box on the tab names the host with
    // model and serial number; the dialog leaves the host out and adds the terminal's name and
    // firmware.
    const std::map<std::string, std::string> info = {{"name", "Access Controller"},
                                                     {"model", "DS-K1T671MF"},
                                                     {"serial", "DS-K1T671MF20240101"},
                                                     {"mac", "44:19:b6:00:00:01"},
                                                     {"firmware", "V3.2.30"}};
    const Device device = terminal("ประตู", "10.0.0.5", 80);
    EXPECT_EQ(tab_test_success(device, info),
              "เชื่อมต่อ 10.0.0.5 สำเร็จ\n\nรุ่น: DS-K1T671MF\nS/N: DS-K1T671MF20240101");
    EXPECT_EQ(tab_test_failure(device, "หมดเวลา"), "เชื่อมต่อ 10.0.0.5 ไม่สำเร็จ\n\nหมดเวลา");
    EXPECT_EQ(
        dialog_test_success(info),
        "เชื่อมต่อสำเร็จ\n\nรุ่น: DS-K1T671MF\nชื่อเครื่อง: Access Controller\nS/N: DS-K1T671MF20240101\n"
        "Firmware: V3.2.30");
    EXPECT_EQ(dialog_test_failure("หมดเวลา"), "เชื่อมต่อไม่สำเร็จ\n\nหมดเวลา");
    // A terminal that leaves values out gives empty ones, not a failure.
    EXPECT_EQ(dialog_test_success({}), "เชื่อมต่อสำเร็จ\n\nรุ่น: \nชื่อเครื่อง: \nS/N: \nFirmware: ");
    // The same holds for the box on the tab: a missing value leaves its label with nothing after
    // it.
    EXPECT_EQ(tab_test_success(device, {}), "เชื่อมต่อ 10.0.0.5 สำเร็จ\n\nรุ่น: \nS/N: ");
}

// A port on 127.0.0.1 that is bound but not listening, so a connection is
// refused at once; holding it keeps any other program from taking it meanwhile.
class RefusingPort final {
public:
    // Nothing is thrown when a step fails: port_ then stays 0, and the test has to check for that
    // before it uses the port.
    RefusingPort() {
#ifdef _WIN32
        WSADATA data;
        // Winsock must be started before the first socket call. The result is kept because the
        // cleanup must run exactly when the start succeeded.
        started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
        using Length = int;
#else
        using Length = socklen_t;
#endif
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ == kNoSocket) return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 asks the system to pick a free port. Which one it picked is known only after
        // bind, so getsockname reads it back into the same address.
        address.sin_port = 0;
        Length length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    // The socket is closed before Winsock is shut down, as closing it still needs the library.
    ~RefusingPort() {
#ifdef _WIN32
        if (fd_ != kNoSocket) ::closesocket(fd_);
        if (started_) WSACleanup();
#else
        if (fd_ != kNoSocket) ::close(fd_);
#endif
    }
    // A copy would hold the same socket and close it a second time, so copying is ruled out.
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const {
        return port_;
    }

private:
#ifdef _WIN32
    static constexpr SOCKET kNoSocket = INVALID_SOCKET;
    SOCKET fd_ = INVALID_SOCKET;
    bool started_ = false;
#else
    static constexpr int kNoSocket = -1;
    int fd_ = -1;
#endif
    // Zero means that no port was obtained; otherwise this is the port in host byte order.
    int port_ = 0;
};

using testing::sim_device;

TEST(CheckConnection, ReadsTheIdentityOfTheSimulatedTerminal) {
    testing::SimTerminal sim({"--model", "DS-K1T342", "--serial", "SN-0042", "--name", "ประตูหน้า",
                              "--firmware", "V9.9.9"});
    // The time-out is passed on as stored, so zero and both ends of the 64-bit range must still
    // lead to a reading and not to a check that ends before it began.
    for (const std::int64_t timeout : {std::int64_t{10}, std::int64_t{0}, INT64_MAX, INT64_MIN}) {
        const ConnectionCheck check = check_connection(sim_device(sim), timeout);
        ASSERT_TRUE(check.ok) << "timeout " << timeout << ": " << check.error;
        // As with building a device, a good result carries no error text.
        EXPECT_TRUE(check.error.empty());
        EXPECT_EQ(check.info.at("model"), "DS-K1T342");
        EXPECT_EQ(check.info.at("serial"), "SN-0042");
        EXPECT_EQ(check.info.at("name"), "ประตูหน้า");
        EXPECT_EQ(check.info.at("firmware"), "V9.9.9");
    }
}

TEST(CheckConnection, FailuresComeBackAsTheirText) {
    testing::SimTerminal sim;
    // The wrong password gives the session's own Thai message, not a throw.
    const ConnectionCheck refused = check_connection(sim_device(sim, "ทดสอบ", "wrong"), 10);
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.info.empty());
    // The same request made through the client throws, and its text is what check_connection must
    // hand on unchanged.
    std::string direct;
    try {
        HikvisionClient(sim_device(sim, "ทดสอบ", "wrong"), 10).device_info();
    } catch (const HttpError& failure) {
        direct = failure.what();
    }
    // Without this check, a client that did not throw would leave an empty text to compare
    // against, and the next failure would be harder to understand.
    ASSERT_FALSE(direct.empty());
    EXPECT_EQ(refused.error, direct);
    EXPECT_NE(refused.error.find("401"), std::string::npos) << refused.error;

    // A port where something other than a terminal answers.
    testing::SimTerminal other({"--fault", "not-http"});
    const ConnectionCheck garbled = check_connection(sim_device(other), 10);
    EXPECT_FALSE(garbled.ok);
    EXPECT_FALSE(garbled.error.empty());

    // Nothing listening there.
    const RefusingPort refusing;
    // Port 0 would mean that the socket could not be bound, and the check below would then be
    // testing something else.
    ASSERT_GT(refusing.port(), 0);
    // The account and address are those of the running terminal, so the port alone makes this
    // check fail.
    Device nobody = sim_device(sim);
    nobody.port = refusing.port();
    const ConnectionCheck unreachable = check_connection(nobody, 10);
    EXPECT_FALSE(unreachable.ok);
    EXPECT_FALSE(unreachable.error.empty());

    // Ports outside the TCP range are stored as typed; testing them fails cleanly.
    for (const std::int64_t port : {std::int64_t{-1}, std::int64_t{70000}}) {
        // build_device lets both values through, so the connection test is where they have to turn
        // into a failure text.
        Device odd = sim_device(sim);
        odd.port = port;
        const ConnectionCheck check = check_connection(odd, 10);
        EXPECT_FALSE(check.ok) << port;
        EXPECT_FALSE(check.error.empty()) << port;
    }
}

}  // namespace
}  // namespace marendo
