// Three-class logger of pellwick: file, system log and standard output.
#pragma once

#include <cstdarg>

extern "C" {

enum log_class {
    LOG_CLASS_CRIT = 1,
    LOG_CLASS_INFO = 2,
    LOG_CLASS_DEBUG = 4,
};

// True when messages of the class are emitted; callers test it before
// formatting anything costly for a line.
bool log_enabled(int log_class);

void log_message(int log_class, const char *format, va_list args);
void log_crit(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_info(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Pushes buffered file lines out; the main loop calls it before every wait
// because the daemon only ever ends by being killed.
void log_flush(void);

} // extern "C"
