// Fuzzes the configuration file. Oracle: the strings read are heap copies
// that end within the line limit, and the settings dump runs over them.
#include <initializer_list>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config.h"

namespace {

constexpr size_t kLineChars = 255;

// Null passes, because strlen needs a real string.
void check(const char *text)
{
    if (text != nullptr && strlen(text) > kLineChars)
        __builtin_trap();
}

void clear_server(radius_server *server)
{
    check(server->server);
    check(server->secret);
    check(server->password);
    free(server->server);
    free(server->secret);
    free(server->password);
}

// Frees everything one input left in the global config, so the next input starts from an empty
// one.
void reset()
{
    clear_server(&config.primary);
    clear_server(&config.secondary);
    service_settings &services = config.services;
    for (char *text : {services.dae_client, services.dae_secret, services.acct_server, services.acct_secret,
                       services.nas_identifier}) {
        check(text);
        free(text);
    }
    for (vsa_action *entry = config.vsa_list; entry != nullptr;) {
        // Read before the entry is freed, since its link goes with it.
        vsa_action *next = entry->next;
        check(entry->action);
        free(entry->action);
        free(entry);
        entry = next;
    }
    if (config.log_file != nullptr)
        fclose(config.log_file);
    // Overwrites the pointers freed above; without this the next call would free them again.
    config = pellwick_config{};
    config_apply_log_settings();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // fmemopen may refuse a size of zero, and the abort below would then report an empty input as
    // a crash.
    if (size == 0)
        return 0;
    // Mode "r" never writes, so casting away const leaves the input unchanged.
    FILE *file = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (file == nullptr)
        abort();
    read_config_stream(file);
    fclose(file);
    reset();
    return 0;
}
