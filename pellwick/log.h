// Three-class logger of pellwick: file, system log and standard output.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

extern "C" {

enum log_class {
    LOG_CLASS_CRIT = 1,
    LOG_CLASS_INFO = 2,
    LOG_CLASS_DEBUG = 4,
};

// Where lines go and which classes are emitted; the file stays the caller's.
struct log_settings {
    uint32_t level; // mask of log classes emitted
    bool to_syslog; // copy messages to the system log
    bool to_stdout; // copy messages to standard output
    FILE *file;     // copy messages to this file when not null
};

// Replaces the logger's settings.
void log_configure(const log_settings *settings);

// True when messages of the class are emitted: the class is in the level
// and some sink is set.
bool log_enabled(int log_class);

void log_message(int log_class, const char *format, va_list args);
void log_crit_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_info_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_debug_text(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Pushes buffered file lines out; the main loop calls it before every wait
// because the daemon only ever ends by being killed.
void log_flush(void);

} // extern "C"

// The level is tested before the arguments are evaluated, so a line that is
// off costs one comparison and call sites need no guard of their own.
#define log_crit(...)                                                                                        \
    do {                                                                                                     \
        if (log_enabled(LOG_CLASS_CRIT))                                                                     \
            log_crit_text(__VA_ARGS__);                                                                      \
    } while (0)
#define log_info(...)                                                                                        \
    do {                                                                                                     \
        if (log_enabled(LOG_CLASS_INFO))                                                                     \
            log_info_text(__VA_ARGS__);                                                                      \
    } while (0)
#define log_debug(...)                                                                                       \
    do {                                                                                                     \
        if (log_enabled(LOG_CLASS_DEBUG))                                                                    \
            log_debug_text(__VA_ARGS__);                                                                     \
    } while (0)
