// The feeder's refusal notes: per source, a budget overall, and a count
// of what was left unsaid.
#include "refusals.h"

#include <arpa/inet.h>

#include <array>

#include "clock.h"
#include "log.h"
#include "sockets.h"

namespace {

// Sources whose refusals were logged lately; the oldest gives way.
struct RefusalNote {
    uint32_t address;
    int64_t logged_us;
};
constexpr int kRefusalNotes = 16;

struct RefusalBudget {
    int lines = kRefusalBurst;
    int64_t refilled_us = 0;
    int unlogged = 0;
    int64_t first_unlogged_us = 0;
    uint32_t last_unlogged_address = 0;
};

std::array<RefusalNote, kRefusalNotes> notes{};
RefusalBudget budget;

void refill(int64_t now) {
    if (budget.refilled_us == 0) budget.refilled_us = now;
    while (budget.lines < kRefusalBurst && now - budget.refilled_us >= kRefusalRefillUs) {
        ++budget.lines;
        budget.refilled_us += kRefusalRefillUs;
    }
    if (budget.lines == kRefusalBurst) budget.refilled_us = now;
}

// 1 when this source was not logged within the last second (noted now).
int source_due(uint32_t address, int64_t now) {
    RefusalNote* oldest = &notes[0];
    for (RefusalNote& note : notes) {
        if (note.logged_us != 0 && note.address == address) {
            if (now - note.logged_us < kRefusalLogGapUs) return 0;
            note.logged_us = now;
            return 1;
        }
        if (note.logged_us < oldest->logged_us) oldest = &note;
    }
    *oldest = RefusalNote{address, now};
    return 1;
}

void address_text(uint32_t address, char* text /* INET_ADDRSTRLEN */) {
    struct in_addr in {};
    in.s_addr = address;
    ipv4_text(in, text);
}

void count_unlogged(uint32_t address, int64_t now) {
    if (budget.unlogged == 0) budget.first_unlogged_us = now;
    ++budget.unlogged;
    budget.last_unlogged_address = address;
}

}  // namespace

int refusal_log_due(const struct sockaddr_in& peer) {
    int64_t now = monotonic_usec();
    refill(now);
    uint32_t address = peer.sin_addr.s_addr;
    if (budget.lines == 0 || !source_due(address, now)) {
        count_unlogged(address, now);
        return 0;
    }
    --budget.lines;
    return 1;
}

void log_refusal(const struct sockaddr_in& peer, const char* why) {
    if (!refusal_log_due(peer)) return;
    char text[INET_ADDRSTRLEN];
    address_text(peer.sin_addr.s_addr, text);
    log_printf("refused connection from %s: %s\n", text, why);
}

void report_unlogged_refusals(int64_t now) {
    if (budget.unlogged == 0) return;
    refill(now);
    if (budget.lines == 0 || now - budget.first_unlogged_us < kRefusalLogGapUs) return;
    --budget.lines;
    char text[INET_ADDRSTRLEN];
    address_text(budget.last_unlogged_address, text);
    log_printf("%d more connections refused in the last %lld s (the last from %s)\n", budget.unlogged,
               static_cast<long long>((now - budget.first_unlogged_us + 999'999) / 1'000'000), text);
    budget.unlogged = 0;
}

void reset_refusal_notes() {
    notes = {};
    budget = RefusalBudget{};
}
