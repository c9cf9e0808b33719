// Three-class logger: prefix, one static text buffer, up to three sinks.
#include "log.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kTextSize = 1024;

struct class_info {
    int bit;
    const char *prefix;
    int priority;
};

constexpr class_info kClasses[] = {
    {LOG_CLASS_CRIT, "[CRIT]:", LOG_CRIT},
    {LOG_CLASS_INFO, "[INFO]:", LOG_INFO},
    {LOG_CLASS_DEBUG, "[DEBUG]:", LOG_DEBUG},
};

// Shared by every message, so two log_message calls must not overlap.
char text[kTextSize];
// No sink is set here, so log_enabled refuses every class until log_configure supplies one.
log_settings settings = {1, false, false, nullptr};

} // namespace

extern "C" {

void log_configure(const log_settings *next)
{
    // The struct is copied, but its FILE is only borrowed and must stay open until other settings
    // replace it.
    settings = *next;
}

// A line with nowhere to go is not formatted either.
bool log_enabled(int log_class)
{
    // Level 3 lets classes 1 and 2 through, while 4 & 3 is 0 and drops debug lines.
    return (static_cast<uint32_t>(log_class) & settings.level) != 0 &&
           (settings.file != nullptr || settings.to_syslog || settings.to_stdout);
}

void log_message(int log_class, const char *format, va_list args)
{
    if (!log_enabled(log_class))
        return;
    const class_info *info = nullptr;
    // The match is exact: a combined class such as 3 can pass log_enabled but finds no entry and
    // is dropped.
    for (const class_info &candidate : kClasses)
        if (candidate.bit == log_class)
            info = &candidate;
    if (info == nullptr)
        return;
    size_t prefix_len = strlen(info->prefix);
    memcpy(text, info->prefix, prefix_len);
    // Longer messages are cut: "[INFO]:" takes 7 bytes, leaving room for 1016 characters and the
    // terminator. No newline is added.
    vsnprintf(text + prefix_len, kTextSize - prefix_len, format, args);
    if (settings.file != nullptr)
        fputs(text, settings.file);
    // The priority replaces the prefix, and "%s" keeps percent signs in the message from being
    // read as conversions.
    if (settings.to_syslog)
        syslog(info->priority, "%s", text + prefix_len);
    if (settings.to_stdout)
        fputs(text, stdout);
}

void log_crit_text(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_message(LOG_CLASS_CRIT, format, args);
    va_end(args);
}

void log_info_text(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_message(LOG_CLASS_INFO, format, args);
    va_end(args);
}

void log_debug_text(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_message(LOG_CLASS_DEBUG, format, args);
    va_end(args);
}

void log_flush(void)
{
    if (settings.file != nullptr)
        fflush(settings.file);
}

void log_bound_roll(log_bound *bound, time_t now)
{
    if (now == bound->second)
        return;
    if (bound->suppressed > 0) {
        if (bound->summary_class == LOG_CLASS_CRIT)
            log_crit(bound->summary, bound->suppressed);
        else if (bound->summary_class == LOG_CLASS_INFO)
            log_info(bound->summary, bound->suppressed);
        else
            log_debug(bound->summary, bound->suppressed);
    }
    bound->second = now;
    bound->logged = 0;
    bound->suppressed = 0;
}

bool log_bound_admit(log_bound *bound, int line_class, time_t now)
{
    if (!log_enabled(line_class))
        return false;
    log_bound_roll(bound, now);
    if (bound->logged < bound->per_second) {
        ++bound->logged;
        return true;
    }
    ++bound->suppressed;
    return false;
}

void log_bound_reset(log_bound *bound)
{
    bound->second = 0;
    bound->logged = 0;
    bound->suppressed = 0;
}

} // extern "C"
