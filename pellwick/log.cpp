// Three-class logger: prefix, one static text buffer, up to three sinks.
#include "log.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "config.h"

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

char text[kTextSize];

} // namespace

extern "C" {

bool log_enabled(int log_class)
{
    return (static_cast<uint32_t>(log_class) & config.log_level) != 0;
}

void log_message(int log_class, const char *format, va_list args)
{
    if ((static_cast<uint32_t>(log_class) & config.log_level) == 0)
        return;
    const class_info *info = nullptr;
    for (const class_info &candidate : kClasses)
        if (candidate.bit == log_class)
            info = &candidate;
    if (info == nullptr)
        return;
    size_t prefix_len = strlen(info->prefix);
    memcpy(text, info->prefix, prefix_len);
    vsnprintf(text + prefix_len, kTextSize - prefix_len, format, args);
    if (config.log_file != nullptr)
        fputs(text, config.log_file);
    if (config.log_syslog != 0)
        syslog(info->priority, "%s", text + prefix_len);
    if (config.log_stdout != 0)
        fputs(text, stdout);
}

void log_crit(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_message(LOG_CLASS_CRIT, format, args);
    va_end(args);
}

void log_info(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_message(LOG_CLASS_INFO, format, args);
    va_end(args);
}

void log_debug(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_message(LOG_CLASS_DEBUG, format, args);
    va_end(args);
}

void log_flush(void)
{
    if (config.log_file != nullptr)
        fflush(config.log_file);
}

} // extern "C"
