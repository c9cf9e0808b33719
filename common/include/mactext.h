// Text of a MAC address for log lines.
#pragma once

#include <cstdint>

// Text "xx:xx:xx:xx:xx:xx" of a MAC (six zero bytes when null), in one static
// buffer that the next call overwrites. "%02x:" six times without printf: it
// runs for every line that names a station.
inline const char *mac_text(const uint8_t *mac)
{
    static char text[sizeof "xx:xx:xx:xx:xx:xx"];
    static const uint8_t zero[6] = {};
    static const char hex[] = "0123456789abcdef";
    if (mac == nullptr)
        mac = zero;
    char *out = text;
    for (int i = 0; i < 6; ++i) {
        *out++ = hex[mac[i] >> 4];
        *out++ = hex[mac[i] & 15];
        *out++ = i < 5 ? ':' : '\0';
    }
    return text;
}
