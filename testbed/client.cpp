// DeviceClient: the test side of a box's device server control socket.
#include <linux/input.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "testbed.h"

namespace testbed {

namespace {

// Returns a connected stream socket that the caller then owns, or -1 with no descriptor left open.
int connect_unix(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The path has to fit together with its terminating zero, which the copy below includes. On
    // Linux sun_path holds 108 bytes, so 107 characters is the longest path accepted.
    if (path.size() >= sizeof addr.sun_path) {
        close(fd);
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A stream socket may take only part of the text, so the loop resumes at the first unsent byte.
// MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE that would end the
// test program.
bool send_line(int fd, const std::string& line) {
    std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads byte by byte so that nothing after the newline is consumed and the connection can serve
// the next request without a carry-over buffer. It has no timeout of its own: a take request is
// answered only when the server has finished waiting. End of stream before the newline is a
// failure, even if part of a line arrived.
bool receive_line(int fd, std::string* line) {
    line->clear();
    char c;
    for (;;) {
        ssize_t n = recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\n') return true;
        line->push_back(c);
    }
}

std::string hex_of(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Splits "TIME:HEX": "1500:02ff" gives t_us 1500 and the bytes 2 and 255. A token without a colon
// is refused; an unpaired last digit is ignored.
bool parse_report(const std::string& token, GadgetReport* out) {
    size_t colon = token.find(':');
    if (colon == std::string::npos) return false;
    out->t_us = std::strtoll(token.substr(0, colon).c_str(), nullptr, 10);
    out->bytes.clear();
    std::string hex = token.substr(colon + 1);
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out->bytes.push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    }
    return true;
}

}  // namespace

DeviceClient::DeviceClient(std::string control_socket_path) : path_(std::move(control_socket_path)) {}

DeviceClient::~DeviceClient() {
    if (fd_ >= 0) close(fd_);
}

// Sends one request line and takes its reply line; true when the reply is
// "ok ...", with the text after "ok" in *reply. One connection is kept for
// the next request; a request made while it is busy (a take_reports
// waiting on one thread while another injects) opens its own.
bool DeviceClient::request(const std::string& line, std::string* reply) {
    std::string answer;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Taking the descriptor out of fd_ makes this call its only owner, so the slow
            // exchange below runs without the mutex and a waiting request does not hold up other
            // threads.
            fd = fd_;
            fd_ = -1;
        }
        if (fd < 0) fd = connect_unix(path_);
        if (fd < 0) break;
        bool answered = send_line(fd, line) && receive_line(fd, &answer);
        if (!answered) {
            close(fd);   // a stale connection (server restarted): try a fresh one
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Several requests can finish with a connection each; the first to get here parks its
            // own and the others close theirs. This happens before the reply is judged, because an
            // error reply also leaves the connection usable.
            if (fd_ < 0) {
                fd_ = fd;
            } else {
                close(fd);
            }
        }
        if (answer.rfind("ok", 0) != 0) {
            std::fprintf(stderr, "testbed: \"%s\": %s\n", line.c_str(), answer.c_str());
            return false;
        }
        // Skips "ok" and the space: "ok 2 30 42" becomes "2 30 42". A bare "ok" has two
        // characters, for which substr(3) would throw, hence the length test.
        if (reply != nullptr) *reply = answer.size() > 3 ? answer.substr(3) : std::string();
        return true;
    }
    std::fprintf(stderr, "testbed: device server at %s unreachable\n", path_.c_str());
    return false;
}

bool DeviceClient::plug(int slot, const std::string& name, uint32_t version) {
    // The name goes last and unquoted, so spaces in it are fine, but a newline would end the
    // request early and put a second line on the wire.
    if (name.find('\n') != std::string::npos) return false;
    return request("plug " + std::to_string(slot) + " " + std::to_string(version) + " " + name, nullptr);
}

bool DeviceClient::unplug(int slot) { return request("unplug " + std::to_string(slot), nullptr); }

namespace {

// "VERB SLOT TYPE CODE VALUE...": a request that carries records.
std::string records_request(const char* verb, int slot, const std::vector<InputEvent>& events) {
    std::string line = std::string(verb) + " " + std::to_string(slot);
    // The longest item, two 10-digit unsigned numbers and an 11-character negative one with their
    // spaces, takes 34 characters plus the terminator.
    char item[48];
    for (const InputEvent& e : events) {
        std::snprintf(item, sizeof item, " %u %u %d", static_cast<unsigned>(e.type), static_cast<unsigned>(e.code),
                      static_cast<int>(e.value));
        line.append(item);
    }
    return line;
}

}  // namespace

bool DeviceClient::inject(int slot, const std::vector<InputEvent>& events) {
    return request(records_request("inject", slot, events), nullptr);
}

// The lost records still update the device's key state in dev_overrun, but readers find only a
// SYN_DROPPED in place of their queue.
bool DeviceClient::overrun(int slot, const std::vector<InputEvent>& lost) {
    return request(records_request("overrun", slot, lost), nullptr);
}

// The reply is a count followed by the codes, as in "2 30 42"; a count that does not match the
// codes read gives false. *codes is left alone when the request itself fails.
bool DeviceClient::held_keys(int slot, std::vector<uint16_t>* codes) {
    std::string reply;
    if (!request("keys " + std::to_string(slot), &reply)) return false;
    std::istringstream in(reply);
    size_t n = 0;
    in >> n;
    codes->clear();
    unsigned code = 0;
    while (in >> code) codes->push_back(static_cast<uint16_t>(code));
    return codes->size() == n;
}

bool DeviceClient::refuse_grab(int slot, bool on) {
    return request("refusegrab " + std::to_string(slot) + (on ? " 1" : " 0"), nullptr);
}

// -1 means that no valid answer came, which callers must keep apart from a count of 0.
int DeviceClient::number_request(const std::string& line) {
    std::string reply;
    if (!request(line, &reply)) return -1;
    return std::atoi(reply.c_str());
}

int DeviceClient::input_grabbed(int slot) { return number_request("grabbed " + std::to_string(slot)); }

int DeviceClient::input_pending(int slot) { return number_request("unread " + std::to_string(slot)); }

bool DeviceClient::fail_ioctls(int slot, bool on) {
    return request("ioctlfail " + std::to_string(slot) + (on ? " 5" : " 0"), nullptr);   // 5 = EIO
}

// Arms a single read: reply_short switches the fault off again. dev_short_read accepts 0 up to one
// byte less than a record, so 0 to 23 where a record has 24 bytes.
bool DeviceClient::short_read(int slot, int bytes) {
    return request("shortread " + std::to_string(slot) + " " + std::to_string(bytes), nullptr);
}

std::vector<std::string> event_texts(const std::vector<InputEvent>& events) {
    std::vector<std::string> texts;
    for (const InputEvent& e : events) {
        texts.push_back(std::to_string(e.type) + ":" + std::to_string(e.code) + ":" + std::to_string(e.value));
    }
    return texts;
}

// Bit n of leds is the value of LED code n, and each round ends with a SYN_REPORT. For leds 2 a
// round is 17:0:0, 17:1:1, 17:2:0, 17:3:0, 17:4:0, 0:0:0.
std::vector<std::string> led_record_texts(uint8_t leds, int times) {
    std::vector<InputEvent> records;
    for (int i = 0; i < times; ++i) {
        for (uint16_t led = LED_NUML; led <= LED_KANA; ++led) records.push_back({EV_LED, led, (leds >> led) & 1});
        records.push_back({EV_SYN, SYN_REPORT, 0});
    }
    return event_texts(records);
}

// Waits on the server until count records exist or the timeout passes, then takes everything
// queued, so the result can be shorter or longer than count. A failed request also gives an empty
// vector.
std::vector<InputEvent> DeviceClient::take_written(int slot, size_t count, Millis timeout) {
    std::vector<InputEvent> records;
    std::string reply;
    if (!request("written " + std::to_string(slot) + " " + std::to_string(count) + " " +
                     std::to_string(timeout.count()),
                 &reply)) {
        return records;
    }
    std::istringstream in(reply);
    // The leading count is read only to move past it; the records are the tokens that follow.
    size_t n = 0;
    in >> n;
    std::string token;
    while (in >> token) {
        unsigned type = 0, code = 0;
        int value = 0;
        if (std::sscanf(token.c_str(), "%u:%u:%d", &type, &code, &value) != 3) continue;
        records.push_back({static_cast<uint16_t>(type), static_cast<uint16_t>(code), value});
    }
    return records;
}

// Affects later opens that ask for write access; read-only opens and handles already open are
// untouched, unlike with fail_writes.
bool DeviceClient::refuse_write_open(int slot, bool on) {
    return request("writeopenfail " + std::to_string(slot) + (on ? " 13" : " 0"), nullptr);   // 13 = EACCES
}

bool DeviceClient::fail_writes(int slot, bool on) {
    return request("writefail " + std::to_string(slot) + (on ? " 5" : " 0"), nullptr);   // 5 = EIO
}

// Inject times and report arrivals are both taken from CLOCK_MONOTONIC in microseconds, so
// subtracting one from the other gives a latency.
int64_t DeviceClient::last_inject_us() {
    std::string reply;
    if (!request("lastinject", &reply)) return -1;
    return std::strtoll(reply.c_str(), nullptr, 10);
}

// Blocks like take_written and likewise empties the server's queue; a count of 0 drains it without
// waiting.
std::vector<GadgetReport> DeviceClient::take_reports(int gadget, size_t count, Millis timeout) {
    std::vector<GadgetReport> reports;
    std::string reply;
    if (!request("take " + std::to_string(gadget) + " " + std::to_string(count) + " " +
                     std::to_string(timeout.count()),
                 &reply)) {
        return reports;
    }
    std::istringstream in(reply);
    size_t n = 0;
    in >> n;
    std::string token;
    while (in >> token) {
        GadgetReport r;
        if (parse_report(token, &r)) reports.push_back(std::move(r));
    }
    return reports;
}

int DeviceClient::input_openers(int slot) { return number_request("openers " + std::to_string(slot)); }

int DeviceClient::gadget_openers(int gadget) { return number_request("gopeners " + std::to_string(gadget)); }

// A failed request also reads as 0 here, since the unsigned result has no room for -1.
size_t DeviceClient::pending_reports(int gadget) {
    std::string reply;
    if (!request("pending " + std::to_string(gadget), &reply)) return 0;
    return static_cast<size_t>(std::strtoull(reply.c_str(), nullptr, 10));
}

bool DeviceClient::host_output(int gadget, const std::vector<uint8_t>& report) {
    return request("hostout " + std::to_string(gadget) + " " + hex_of(report), nullptr);
}

bool DeviceClient::suspend_host(bool suspended) {
    return request(std::string("suspend 0 ") + (suspended ? "1" : "0"), nullptr);
}

// The enum's number is sent as it is and indexes kUdcStateWords, so both must keep the same order:
// 2 is "configured".
bool DeviceClient::set_controller_state(ControllerState state) {
    return request("udcstate 0 " + std::to_string(static_cast<int>(state)), nullptr);
}

// The server's counter only grows, so a test compares values from before and after.
int DeviceClient::wake_requests() { return number_request("wakes 0"); }

bool DeviceClient::stall_host(int gadget, bool stalled) {
    return request("stall " + std::to_string(gadget) + (stalled ? " 1" : " 0"), nullptr);
}

// An interval of 8 ms is sent as 8000; 0 makes the host take each report at once.
bool DeviceClient::set_host_poll_interval(int gadget, std::chrono::microseconds interval) {
    return request("interval " + std::to_string(gadget) + " " + std::to_string(interval.count()), nullptr);
}

// A gadget that returns gets a new generation, so handles opened before its removal stay unusable
// and programs must reopen the node.
bool DeviceClient::set_gadget_present(int gadget, bool present) {
    return request("present " + std::to_string(gadget) + (present ? " 1" : " 0"), nullptr);
}

// Unlike removal, this keeps the node and its open handles: writes fail with ESHUTDOWN until the
// gadget is configured again.
bool DeviceClient::set_gadget_configured(int gadget, bool configured) {
    return request("configured " + std::to_string(gadget) + (configured ? " 1" : " 0"), nullptr);
}

}  // namespace testbed
