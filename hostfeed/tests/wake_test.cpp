// Which controllers are asked to wake the host, when, and what is logged.
#include "wake.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "log_capture.h"
#include "log_reader.h"

namespace {

namespace fs = std::filesystem;

// Each test builds a made-up controller tree under this directory, calls the wake functions with
// invented times, then reads back the srp files and the captured log. No clock is involved: the
// microsecond values are picked to fall on or just beside kWakeAfterUs and kWakeIntervalUs. The
// last request and last logged press outlive a call, so the fixture forgets them, and removes the
// tree, before each test.
const fs::path kClass = "/tmp/udc_class";

void controller(const std::string& name, const std::string& state) {
    fs::create_directories(kClass / name);
    std::ofstream(kClass / name / "state") << state << "\n";
    // Has to exist beforehand, because the request opens it without creating it.
    std::ofstream(kClass / name / "srp");
}

std::string srp_of(const std::string& name) { return testsupport::read_whole_file((kClass / name / "srp").c_str()); }

class Wake : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::capture_log();
        forget_wake_requests();
        fs::remove_all(kClass);
    }
};

TEST_F(Wake, OnlyAControllerWithAHostAttachedIsAsked) {
    const struct {
        const char* state;
        bool asked;
    } cases[] = {{"not attached", false}, {"powered", false}, {"default", false}, {"configured", true},
                 {"suspended", true}, {"configured-ish", false}, {"", false}};
    int64_t now = 10'000'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        fs::remove_all(kClass);
        controller("udc.0", c.state);
        // Even a scan that asks no controller records its time, so without this step each case
        // after the first would be refused as too soon.
        now += kWakeIntervalUs;
        EXPECT_EQ(wake_host_for_press(kClass.c_str(), now - kWakeAfterUs, now), c.asked ? 1 : 0);
        EXPECT_EQ(srp_of("udc.0"), c.asked ? "1\n" : "");
    }
}

TEST_F(Wake, APressThatWaitsIsAskedForAtMostOnceASecondAndLoggedOnce) {
    controller("a.udc", "configured");
    controller("b.udc", "not attached");
    const int64_t since = 5'000'000;
    EXPECT_EQ(wake_host_for_press(kClass.c_str(), 0, since + kWakeAfterUs), 0) << "no press waits";
    EXPECT_EQ(wake_host_for_press(kClass.c_str(), since, since + kWakeAfterUs - 1), 0) << "not waited long enough";
    // Due at 5,050,000 and now 5,010,000, so 40,000 remain. The two refused calls above recorded
    // no request time that could push this later.
    EXPECT_EQ(wake_check_in(since, since + 10'000), kWakeAfterUs - 10'000);
    EXPECT_EQ(wake_host_for_press(kClass.c_str(), since, since + kWakeAfterUs), 1);
    EXPECT_EQ(srp_of("a.udc"), "1\n");
    EXPECT_EQ(srp_of("b.udc"), "");
    std::ofstream(kClass / "a.udc" / "srp");   // emptied: each request shows anew
    // Still waiting: the next request a second after the first, not before.
    const int64_t first = since + kWakeAfterUs;
    // The interval's end, 6,050,000, now outweighs the press's own 5,050,000, leaving 999,999.
    EXPECT_EQ(wake_check_in(since, first + 1), kWakeIntervalUs - 1);
    EXPECT_EQ(wake_host_for_press(kClass.c_str(), since, first + kWakeIntervalUs - 1), 0);
    EXPECT_EQ(srp_of("a.udc"), "");
    EXPECT_EQ(wake_host_for_press(kClass.c_str(), since, first + kWakeIntervalUs), 1);
    EXPECT_EQ(srp_of("a.udc"), "1\n");
    std::string log = testsupport::logged();
    EXPECT_EQ(testsupport::count_of(log, "host asleep (a.udc configured): asking it to wake"), 1u) << log;
    // Another press, later: logged again.
    const int64_t next = first + 5 * kWakeIntervalUs;
    // This press began at 10,000,000, not 5,000,000, and that differing start is what earns a
    // second log line.
    EXPECT_EQ(wake_host_for_press(kClass.c_str(), next - kWakeAfterUs, next), 1);
    EXPECT_EQ(testsupport::count_of(testsupport::logged(), "asking it to wake"), 2u);
    EXPECT_EQ(wake_check_in(0, next), -1);
}

// No controller class at all: no request, and the next check is a second
// away all the same (the main loop's wait is what this says).
TEST_F(Wake, NoControllerNoRequestAndTheNextCheckASecondLater) {
    const int64_t since = 1'000'000;
    const int64_t checked = since + kWakeAfterUs;
    EXPECT_EQ(wake_host_for_press(kClass.c_str(), since, checked), 0);
    EXPECT_EQ(wake_check_in(since, checked), kWakeIntervalUs);
    EXPECT_EQ(wake_host_for_press(kClass.c_str(), since, checked + kWakeIntervalUs), 0);
    std::string log = testsupport::logged();
    EXPECT_EQ(testsupport::count_of(log, "asking it to wake"), 0u);
    EXPECT_EQ(testsupport::count_of(log, "no /tmp/udc_class: a sleeping host cannot be asked to wake"), 1u) << log;
}

}  // namespace
