// boxctl status's telling of a record: each field for a person or as
// JSON, ages from the stamps, the bound on a listed partner's last frame,
// hostile values escaped, and a program that does not run.
#include "boxctl_status.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr int64_t kNow = 1'000'000;

std::string told(const char* program, const std::string& record, bool running, bool json) {
    static char out[16384];
    format_record(program, record.data(), int(record.size()), running, kNow, json, out, sizeof out);
    return out;
}

const std::string kSecureForwarder =
    "program=evtunnel\npid=42\nstarted=7\nlink=secure\nkey=pair-a\ncipher=TLS_CHACHA20_POLY1305_SHA256\n"
    "partner=192.0.2.2\nport=5000\nlast_frame_ms=999500\nsilence_limit_ms=4000\nreconnects=2\noverruns=1\n"
    "handshakes_refused=0\ngarbage=3\n";

struct TellCase {
    const char* name;
    const char* program;
    std::string record;
    bool running;
    bool json;
    std::vector<std::string> shown;     // each in the output
    std::vector<std::string> not_shown;
};

void PrintTo(const TellCase& c, std::ostream* out) { *out << c.name; }

class Tell : public ::testing::TestWithParam<TellCase> {};

TEST_P(Tell, ShowsTheRecordsFields) {
    const TellCase& c = GetParam();
    std::string out = told(c.program, c.record, c.running, c.json);
    for (const std::string& s : c.shown) EXPECT_NE(out.find(s), std::string::npos) << s << "\nin\n" << out;
    for (const std::string& s : c.not_shown) EXPECT_EQ(out.find(s), std::string::npos) << s << "\nin\n" << out;
}

const std::string kSilentPartner =
    "program=evtunnel\npid=42\nlink=secure\nlast_frame_ms=900000\nsilence_limit_ms=4000\n";
const std::string kLinkedBeforeAnyFrame =
    "program=evtunnel\npid=42\nlink=plain\nlast_frame_ms=0\nsilence_limit_ms=4000\n";
const std::string kDroppedPartner =
    "program=evtunnel\npid=42\nlink=connecting\nlast_frame_ms=900000\nsilence_limit_ms=4000\n";
const std::string kFeeder =
    "program=hostfeed\npid=43\nstate=serving\nlink=secure\nport=5000\nlistening=yes\nsilence_limit_ms=4000\n"
    "conn0.address=192.0.2.1\nconn0.port=40000\nconn0.key=pair-a\nconn0.keys=04 05\nconn0.modifiers=02\n"
    "conn0.buttons=00\nconn0.media=\nconn0.last_frame_ms=999000\nconnections=1\ncontroller=udc.0\n"
    "controller_state=suspended\nfunctions=hidg0 hidg1\nkept=3 0 0\nrefusing=\npress_waiting=hidg0\n"
    "wake_requests=2\nlast_wake_ms=998000\n";
const std::string kHostile = "program=evtunnel\npid=42\nlink=plain\npartner=a\"b\\c\x01\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Tell,
    ::testing::Values(
        TellCase{"secure_for_a_person", "evtunnel", kSecureForwarder, true, false,
                 {"evtunnel: running (pid 42)\n", "  link: secure\n", "  key: pair-a\n",
                  "  cipher: TLS_CHACHA20_POLY1305_SHA256\n", "  partner: 192.0.2.2\n",
                  "  last frame from the partner: 0.5 s ago\n", "  reconnects: 2\n", "  input overruns: 1\n",
                  "  garbage received: 3\n"},
                 {"{"}},
        TellCase{"secure_as_json", "evtunnel", kSecureForwarder, true, true,
                 {"\"evtunnel\": {\"running\": true, \"pid\": 42", "\"link\": \"secure\"", "\"key\": \"pair-a\"",
                  "\"port\": 5000", "\"last_frame_age_ms\": 500", "\"reconnects\": 2", "\"overruns\": 1"},
                 {"within", "\n"}},
        // Listed, a partner has been heard within the limit whatever the
        // stamp of the record's last write says.
        TellCase{"silent_stamp_of_a_live_link", "evtunnel", kSilentPartner, true, false,
                 {"last frame from the partner: within the last 4.0 s\n"}, {"100.0 s ago"}},
        TellCase{"silent_stamp_of_a_live_link_json", "evtunnel", kSilentPartner, true, true,
                 {"\"last_frame_age_ms\": null", "\"last_frame_within_ms\": 4000"}, {}},
        // Written as the link came up, before its first frame.
        TellCase{"linked_before_any_frame", "evtunnel", kLinkedBeforeAnyFrame, true, false,
                 {"last frame from the partner: within the last 4.0 s\n"}, {"never"}},
        TellCase{"dropped_partner_exact", "evtunnel", kDroppedPartner, true, false,
                 {"link: connecting\n", "last frame from the partner: 100.0 s ago\n"}, {"within"}},
        TellCase{"feeder_connections_and_host", "hostfeed", kFeeder, true, false,
                 {"hostfeed: running (pid 43)\n  state: serving\n", "  connection 0:\n", "    address: 192.0.2.1\n",
                  "    key: pair-a\n", "    keys held: 04 05\n", "    modifiers: 02\n", "    media keys held: none\n",
                  "    last frame: 1.0 s ago\n", "  controller state: suspended\n",
                  "  functions present: hidg0 hidg1\n", "  functions refusing reports: none\n",
                  "  presses waiting for the host: hidg0\n", "  last wake request: 2.0 s ago\n"},
                 {}},
        TellCase{"feeder_as_json", "hostfeed", kFeeder, true, true,
                 {"\"connection_list\": [{\"address\": \"192.0.2.1\", \"port\": 40000, \"key\": \"pair-a\", "
                  "\"keys\": \"04 05\"",
                  "\"controller_state\": \"suspended\"", "\"kept\": \"3 0 0\"", "\"last_wake_age_ms\": 2000"},
                 {}},
        TellCase{"hostile_value_escaped", "evtunnel", kHostile, true, true, {"\"partner\": \"a\\\"b\\\\c\\u0001\""},
                 {}},
        TellCase{"stale_record", "hostfeed", kFeeder, false, false,
                 {"hostfeed: not running (its record is of pid 43, which has ended)\n"}, {"connection"}},
        TellCase{"no_record", "evtunnel", "", false, false, {"evtunnel: not running (no record)\n"}, {}},
        TellCase{"stale_record_json", "hostfeed", kFeeder, false, true,
                 {"\"hostfeed\": {\"running\": false, \"record\": \"stale\"}"}, {"connection"}}),
    [](const ::testing::TestParamInfo<TellCase>& info) { return std::string(info.param.name); });

// A record holding more than the output has room for is cut, never overrun.
TEST(TellBound, ALongRecordIsCutToTheBuffer) {
    std::string record = "program=evtunnel\npid=1\npartner=" + std::string(250, 'p') + "\n";
    char out[64];
    int needed = format_record("evtunnel", record.data(), int(record.size()), true, kNow, false, out, sizeof out);
    EXPECT_GT(needed, 64);
    EXPECT_EQ(std::string(out).size(), 63u);
}

}  // namespace
