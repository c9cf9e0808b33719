// Captures what the logger writes to its file sink.
#pragma once

#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config.h"

// Points the logger at a temporary file for as long as the object lives, so lines logged before
// its construction are not captured.
struct log_capture {
    FILE *file;
    explicit log_capture(uint32_t level = 7)
    {
        file = tmpfile();
        config.log_file = file;
        config.log_level = level;
        config.log_stdout = 0;
        config.log_syslog = 0;
        config_apply_log_settings();
    }
    ~log_capture()
    {
        // Cleared only if config still names this file. The settings are applied again before
        // fclose, so that the logger is not left with a closed stream.
        if (config.log_file == file)
            config.log_file = nullptr;
        config_apply_log_settings();
        fclose(file);
    }
    std::string text() const
    {
        fflush(file);
        // The position is the end of the file here, because writing leaves it there and so does
        // the fseek below.
        long size = ftell(file);
        std::string out(static_cast<size_t>(size), '\0');
        rewind(file);
        size_t got = fread(out.data(), 1, out.size(), file);
        out.resize(got);
        // Back to the end, so that later log lines append and the next ftell again gives the full
        // size.
        fseek(file, 0, SEEK_END);
        return out;
    }
    bool contains(const std::string &needle) const { return text().find(needle) != std::string::npos; }
};

// Frees what a test left in config, so the leak checker sees only real leaks.
inline void release_config()
{
    for (radius_server *s : {&config.primary, &config.secondary}) {
        free(s->server);
        free(s->secret);
        free(s->password);
        *s = {};
    }
    service_settings &services = config.services;
    for (char **text : {&services.dae_client, &services.dae_secret, &services.acct_server,
                        &services.acct_secret, &services.nas_identifier}) {
        free(*text);
        *text = nullptr;
    }
    while (config.vsa_list != nullptr) {
        // Read before the node that holds it is freed.
        vsa_action *next = config.vsa_list->next;
        free(config.vsa_list->action);
        free(config.vsa_list);
        config.vsa_list = next;
    }
}
