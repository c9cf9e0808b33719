// Command line and level selection of the AP statistics tool.
#pragma once

#include <cstdint>

#include "hierarchy.h"

extern "C" {

enum stats_level : int32_t {
    LEVEL_AP = 1,
    LEVEL_RADIO = 2,
    LEVEL_VAP = 3,
    LEVEL_STA = 4,
};

struct quarlen_config {
    int32_t level;      // stats_level
    uint8_t recursive;  // -R: levels below are gathered and shown too
    char ifname[16];    // radio or VAP for levels 2 and 3
    uint8_t sta_mac[6]; // station for level 4
};
extern quarlen_config config;

// The root of the statistics hierarchy.
extern ap_rec stats_hierachy;

void quarlen_config_populate(const char *ifname);
void print_usage(void);

int main(int argc, char **argv);

} // extern "C"
