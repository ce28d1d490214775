// The kept settings file: one careful reader for boxctl and the programs,
// and the link setting the programs take from it.
#include "settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "ctlfile.h"
#include "log.h"

namespace {

void trim_blanks(char* text) {
    size_t start = std::strspn(text, " \t");
    size_t end = std::strlen(text);
    while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) --end;
    std::memmove(text, text + start, end - start);
    text[end - start] = '\0';
}

// One line: nullptr for a comment, a blank line or a setting take accepts.
const char* take_line(char* line, SettingLineFn take, void* context) {
    trim_blanks(line);
    if (line[0] == '\0' || line[0] == '#') return nullptr;
    char* equals = std::strchr(line, '=');
    if (equals == nullptr) return "expected name=value";
    *equals = '\0';
    char* value = equals + 1;
    trim_blanks(line);
    trim_blanks(value);
    return take(line, value, context);
}

// The file decides where this box sends its keys and whether it speaks in
// clear: only its owner, who must be us or root, may write it.
const char* file_problem(std::FILE* file) {
    struct stat st {};
    if (file == nullptr) return "not a regular file that can be read";
    if (fstat(fileno(file), &st) != 0 || st.st_size > kSettingsFileMax) return "larger than 4096 bytes";
    if ((st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "writable by another user";
    return nullptr;
}

}  // namespace

int read_settings_file(const char* path, SettingLineFn take, void* context, SettingsProblem* problem) {
    *problem = SettingsProblem{};
    struct stat st {};
    if (lstat(path, &st) != 0 && errno == ENOENT) return 1;
    std::FILE* file = open_regular_stream(path);
    problem->what = file_problem(file);
    char text[kSettingsFileMax + 1];
    size_t size = 0;
    if (problem->what == nullptr) {
        size = std::fread(text, 1, sizeof text, file);
        if (std::ferror(file)) problem->what = "cannot be read";
        if (size > size_t(kSettingsFileMax)) problem->what = "larger than 4096 bytes";
    }
    if (file != nullptr) std::fclose(file);
    for (size_t start = 0; problem->what == nullptr && start < size;) {
        ++problem->line;
        const char* end = static_cast<const char*>(std::memchr(text + start, '\n', size - start));
        size_t length = end != nullptr ? size_t(end - (text + start)) : size - start;
        char line[kLineBuffer + 1];
        if (std::memchr(text + start, '\0', length) != nullptr) {
            problem->what = "a NUL byte";
        } else if (length > size_t(kLineBuffer)) {
            problem->what = "line longer than 128 characters";
        } else {
            std::memcpy(line, text + start, length);
            line[length] = '\0';
            problem->what = take_line(line, take, context);
        }
        start += length + 1;
    }
    if (problem->what == nullptr) problem->line = 0;
    return problem->what == nullptr ? 1 : 0;
}

namespace {

const char* take_link(const char* name, const char* value, void* context) {
    if (std::strcmp(name, kLinkSetting) != 0) return nullptr;
    if (std::strcmp(value, kLinkPlain) != 0 && std::strcmp(value, kLinkSecure) != 0) return "link must be plain or secure";
    *static_cast<bool*>(context) = std::strcmp(value, kLinkPlain) == 0;
    return nullptr;
}

}  // namespace

int plain_link_kept() {
    bool plain = false;
    SettingsProblem problem;
    if (read_settings_file(kSettingsFile, take_link, &plain, &problem)) return plain ? 1 : 0;
    if (problem.line > 0) {
        log_printf("%s: line %d: %s; the plain link is not opted into\n", kSettingsFile, problem.line, problem.what);
    } else {
        log_printf("%s: %s; the plain link is not opted into\n", kSettingsFile, problem.what);
    }
    return 0;
}

void note_plain_link(int64_t* last_note_us) {
    int64_t now_us = monotonic_coarse_usec();
    if (*last_note_us != 0 && now_us - *last_note_us < kPlainNoteIntervalUs) return;
    log_printf("link=plain in %s: plain links, frames in clear (\"boxctl set link secure\" ends it)\n", kSettingsFile);
    *last_note_us = now_us;
}
