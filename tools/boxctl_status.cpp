// boxctl status: each program's record told from a table of its fields,
// for a person (one line a field) or as JSON (one object a program, the
// connections an array). Ages are computed here from the records'
// CLOCK_MONOTONIC stamps, so a record need not change as time passes.
#include "boxctl_status.h"

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "status_record.h"

const char kStatusUsage[] =
    "  status [--json]       what the programs are doing now: the link, the partner,\n"
    "                        the connections, the host, the counts of faults\n"
    "                        (from /run/evtunnel-hostfeed; status 1 unless both run)\n";

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kOutputBytes = 16384;

enum class Kind {
    text,     // shown as it is; a JSON string
    number,   // a JSON number
    list,     // space-separated; "none" when empty; a JSON string
    age,      // a CLOCK_MONOTONIC stamp in ms (0: never): shown as how long ago
    heard,    // the same, for a partner that is dropped after silence_limit_ms:
              // while it is listed its last frame is at most that old
};

struct Field {
    const char* key;     // in the record (after "connN." for a connection)
    const char* label;   // for a person; the JSON name is the key
    Kind kind;
};

constexpr std::array<Field, 11> kForwarderFields = {{
    {"link", "link", Kind::text},
    {"key", "key", Kind::text},
    {"cipher", "cipher", Kind::text},
    {"partner", "partner", Kind::text},
    {"port", "port", Kind::number},
    {"last_frame_ms", "last frame from the partner", Kind::heard},
    {"reconnects", "reconnects", Kind::number},
    {"overruns", "input overruns", Kind::number},
    {"handshakes_refused", "handshakes refused", Kind::number},
    {"garbage", "garbage received", Kind::number},
    {"silence_limit_ms", "silence limit (ms)", Kind::number},
}};

constexpr std::array<Field, 19> kFeederFields = {{
    {"state", "state", Kind::text},
    {"link", "link", Kind::text},
    {"port", "port", Kind::number},
    {"listening", "listening", Kind::text},
    {"connections", "connections", Kind::number},
    {"controller", "controller", Kind::text},
    {"controller_state", "controller state", Kind::text},
    {"functions", "functions present", Kind::list},
    {"kept", "reports kept (keyboard mouse media)", Kind::text},
    {"refusing", "functions refusing reports", Kind::list},
    {"press_waiting", "presses waiting for the host", Kind::list},
    {"reports_given_up", "reports given up", Kind::number},
    {"refusal_spells", "spells of refused reports", Kind::number},
    {"wake_requests", "wake requests", Kind::number},
    {"last_wake_ms", "last wake request", Kind::age},
    {"handshakes_refused", "handshakes refused", Kind::number},
    {"connections_refused", "connections refused", Kind::number},
    {"garbage", "garbage received", Kind::number},
    {"silence_limit_ms", "silence limit (ms)", Kind::number},
}};

constexpr std::array<Field, 8> kConnectionFields = {{
    {"address", "address", Kind::text},
    {"port", "port", Kind::number},
    {"key", "key", Kind::text},
    {"keys", "keys held", Kind::list},
    {"modifiers", "modifiers", Kind::text},
    {"buttons", "buttons", Kind::text},
    {"media", "media keys held", Kind::list},
    {"last_frame_ms", "last frame", Kind::heard},
}};

constexpr int kMaxConnections = 16;

// The output buffer: appended to, never past its end.
struct Out {
    char* text;
    int size;
    int length = 0;
};

void put(Out* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void put(Out* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int room = out->size - out->length;
    int n = std::vsnprintf(out->text + (room > 0 ? out->length : out->size - 1), room > 0 ? size_t(room) : 1, format,
                           args);
    va_end(args);
    if (n > 0) out->length += n;
}

void put_json_string(Out* out, const char* value) {
    put(out, "\"");
    for (const char* p = value; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            put(out, "\\%c", c);
        } else if (c < 0x20 || c >= 0x7f) {
            put(out, "\\u%04x", c);
        } else {
            put(out, "%c", c);
        }
    }
    put(out, "\"");
}

bool is_number(const char* value) {
    const char* p = value[0] == '-' ? value + 1 : value;
    if (*p == '\0') return false;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    return true;
}

// The record being told, and what ages are computed against.
struct Telling {
    const char* text;
    int length;
    int64_t now_ms;
    int64_t limit_ms;   // silence_limit_ms: the bound of a heard stamp
    bool json;
    bool linked;        // the partner is linked (a feeder's connection always is)
};

// How long ago a stamp was: -1 for never. A linked partner's stamp older
// than the silence limit (or none yet) is bounded by it (*bounded): the
// record is not rewritten for each frame, and a partner silent longer
// would have been dropped.
int64_t age_of(const Telling& t, Kind kind, int64_t stamp, bool* bounded) {
    *bounded = false;
    // A link written down as it came up, before its first frame, has been
    // heard since just the same: it is still there.
    bool live = kind == Kind::heard && t.linked && t.limit_ms > 0;
    if (stamp <= 0 && !live) return -1;
    int64_t age = stamp > 0 ? t.now_ms - stamp : t.limit_ms + 1;
    if (age < 0) age = 0;
    if (live && age > t.limit_ms) {
        *bounded = true;
        return t.limit_ms;
    }
    return age;
}

void tell_age(Out* out, const Telling& t, const Field& f, const char* value) {
    int64_t stamp = is_number(value) ? std::strtoll(value, nullptr, 10) : 0;
    bool bounded = false;
    int64_t age = age_of(t, f.kind, stamp, &bounded);
    char name[kStatusKeyBytes];
    std::snprintf(name, sizeof name, "%.*s", static_cast<int>(std::strlen(f.key) - 3), f.key);
    if (t.json) {
        if (age < 0 || bounded) {
            put(out, "\"%s_age_ms\": null", name);
        } else {
            put(out, "\"%s_age_ms\": %lld", name, static_cast<long long>(age));
        }
        if (bounded) put(out, ", \"%s_within_ms\": %lld", name, static_cast<long long>(age));
        return;
    }
    if (age < 0) {
        put(out, "never");
    } else if (bounded) {
        put(out, "within the last %.1f s", static_cast<double>(age) / 1000.0);
    } else {
        put(out, "%.1f s ago", static_cast<double>(age) / 1000.0);
    }
}

// One field: nothing when the record lacks it.
void tell_field(Out* out, const Telling& t, const Field& f, const char* prefix, bool* first, const char* indent) {
    char key[kStatusKeyBytes];
    std::snprintf(key, sizeof key, "%s%s", prefix, f.key);
    char value[kStatusValueBytes];
    if (!status_value(t.text, t.length, key, value)) return;
    if (t.json) {
        put(out, "%s", *first ? "" : ", ");
        *first = false;
        if (f.kind == Kind::age || f.kind == Kind::heard) {
            tell_age(out, t, f, value);
            return;
        }
        put(out, "\"%s\": ", f.key);
        if (f.kind == Kind::number && is_number(value)) {
            put(out, "%s", value);
        } else {
            put_json_string(out, value);
        }
        return;
    }
    // A person is not shown what does not apply (no key on a plain link).
    if (f.kind == Kind::text && value[0] == '\0') return;
    put(out, "%s%s: ", indent, f.label);
    if (f.kind == Kind::age || f.kind == Kind::heard) {
        tell_age(out, t, f, value);
    } else {
        put(out, "%s", f.kind == Kind::list && value[0] == '\0' ? "none" : value);
    }
    put(out, "\n");
}

template <size_t N>
void tell_fields(Out* out, const Telling& t, const std::array<Field, N>& fields, const char* prefix, bool* first,
                 const char* indent) {
    for (const Field& f : fields) tell_field(out, t, f, prefix, first, indent);
}

void tell_connections(Out* out, Telling t, bool* first) {
    t.linked = true;
    int64_t count = 0;
    (void)status_number(t.text, t.length, "connections", &count);
    if (count > kMaxConnections) count = kMaxConnections;
    if (t.json) put(out, "%s\"connection_list\": [", *first ? "" : ", ");
    *first = false;
    for (int64_t i = 0; i < count; ++i) {
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "conn%d.", static_cast<int>(i));
        bool first_field = true;
        if (t.json) {
            put(out, "%s{", i > 0 ? ", " : "");
        } else {
            put(out, "  connection %d:\n", static_cast<int>(i));
        }
        tell_fields(out, t, kConnectionFields, prefix, &first_field, "    ");
        if (t.json) put(out, "}");
    }
    if (t.json) put(out, "]");
}

}  // namespace

int format_record(const char* program, const char* text, int length, bool running, int64_t now_ms, bool json,
                  char* output, int size) {
    Out out{output, size};
    output[0] = '\0';
    bool feeder = std::strcmp(program, "hostfeed") == 0;
    Telling t{text, length, now_ms, 0, json, false};
    (void)status_number(text, length, "silence_limit_ms", &t.limit_ms);
    char link[kStatusValueBytes] = {};
    (void)status_value(text, length, "link", link);
    t.linked = std::strcmp(link, "plain") == 0 || std::strcmp(link, "secure") == 0;
    int64_t pid = 0;
    bool has_record = length > 0 && status_number(text, length, "pid", &pid);
    if (json) {
        put(&out, "\"%s\": {\"running\": %s", program, running ? "true" : "false");
        if (!running) {
            put(&out, ", \"record\": %s}", has_record ? "\"stale\"" : "\"none\"");
            return out.length;
        }
        put(&out, ", \"pid\": %lld", static_cast<long long>(pid));
        bool first = false;
        if (feeder) {
            tell_fields(&out, t, kFeederFields, "", &first, "");
            tell_connections(&out, t, &first);
        } else {
            tell_fields(&out, t, kForwarderFields, "", &first, "");
        }
        put(&out, "}");
        return out.length;
    }
    if (!running) {
        if (has_record) {
            put(&out, "%s: not running (its record is of pid %lld, which has ended)\n", program,
                static_cast<long long>(pid));
        } else {
            put(&out, "%s: not running (no record)\n", program);
        }
        return out.length;
    }
    put(&out, "%s: running (pid %lld)\n", program, static_cast<long long>(pid));
    bool first = true;
    if (feeder) {
        tell_fields(&out, t, kFeederFields, "", &first, "  ");
        tell_connections(&out, t, &first);
    } else {
        tell_fields(&out, t, kForwarderFields, "", &first, "  ");
    }
    return out.length;
}

namespace {

struct Program {
    const char* name;
    const char* path;
};
constexpr std::array<Program, 2> kPrograms = {{{"evtunnel", kForwarderStatusPath}, {"hostfeed", kFeederStatusPath}}};

}  // namespace

int command_status(int argc, char** argv) {
    bool json = false;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") != 0) {
            std::fprintf(stderr, "boxctl: unknown status option: '%s'\n%s", argv[i], kStatusUsage);
            return kExitUsage;
        }
        json = true;
    }
    static char text[kStatusRecordBytes];
    static char output[kOutputBytes];
    bool all_running = true;
    if (json) std::fputs("{", stdout);
    for (size_t i = 0; i < kPrograms.size(); ++i) {
        int length = status_read(kPrograms[i].path, text);
        bool running = length > 0 && status_process_alive(text, length) == 1;
        if (length < 0) length = 0;
        all_running = all_running && running;
        format_record(kPrograms[i].name, text, length, running, status_now_ms(), json, output, sizeof output);
        if (json && i > 0) std::fputs(", ", stdout);
        std::fputs(output, stdout);
    }
    if (json) std::fputs("}\n", stdout);
    return all_running ? kExitOk : kExitFailed;
}
