// Vendor-specific actions of authenticated replies.
#include "vendor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bytes.h"
#include "config.h"
#include "log.h"

namespace {

constexpr uint8_t kAttrVendorSpecific = 26;
constexpr size_t kValueBuffer = 256;
constexpr size_t kCommandBuffer = 256;

constexpr const char *kFmtCommand = "%s %d > /dev/null 2>&1";

constexpr const char *kMsgAction = "attribute action %s\n";
constexpr const char *kMsgActionTooLong = "attribute action for vendor %d type %d too long, skipped\n";

// Only the decimal number reaches the shell; the command text is the local
// configuration's. A command that does not fit is skipped, never cut.
void run_for_value(const uint8_t *value)
{
    int32_t vendor_id = static_cast<int32_t>(get_be32(value));
    log_debug("vendor_id %d\n", vendor_id);
    uint8_t vendor_type = value[4];
    int32_t number = static_cast<int32_t>(get_be32(value + 6));
    for (const vsa_action *entry = config.vsa_list; entry != nullptr && entry->vendor_id == vendor_id;
         entry = entry->next) {
        if (entry->attr_type != vendor_type || entry->action == nullptr)
            continue;
        char command[kCommandBuffer];
        int needed = snprintf(command, sizeof command, kFmtCommand, entry->action, number);
        if (needed < 0 || static_cast<size_t>(needed) >= sizeof command) {
            log_info(kMsgActionTooLong, vendor_id, vendor_type);
            continue;
        }
        log_info(kMsgAction, command);
        if (system(command) == -1)
            perror("system");
    }
}

} // namespace

extern "C" void vendor_actions_run(const radius_reply *reply)
{
    for (size_t i = 0; i < reply->count; ++i) {
        const radius_attribute &attr = reply->attributes[i];
        if (attr.type != kAttrVendorSpecific)
            continue;
        // Bytes past a short value read as zero.
        uint8_t copy[kValueBuffer] = {};
        memcpy(copy, radius_attribute_value(reply, i), attr.length - 2u);
        log_debug("received VSP\n");
        run_for_value(copy);
    }
}
