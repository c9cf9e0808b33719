// Three-class logger of pellwick: file, system log and standard output.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>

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

// Bounds the lines one outside source can cause, so that a flood cannot fill
// the flash: the first per_second lines of each second are written one by
// one, the rest only counted and summed up in one line once the second is
// over. A line whose class is off is not counted either.
struct log_bound {
    int summary_class;   // class of the summary line
    const char *summary; // format of the summary, with the count (%u)
    unsigned per_second; // lines written one by one each second
    time_t second;       // second the counts below belong to
    unsigned logged;     // lines written in that second
    unsigned suppressed; // lines counted but not written
};

// Asks for one line of the class; now is clock_seconds().
// Returns: true when it may be written now; false when its class is off or
// it was only counted.
bool log_bound_admit(log_bound *bound, int line_class, time_t now);

// Writes the summary of a second that is over, if any line was held back.
void log_bound_roll(log_bound *bound, time_t now);

// Forgets the counts, for a fresh start.
void log_bound_reset(log_bound *bound);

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
