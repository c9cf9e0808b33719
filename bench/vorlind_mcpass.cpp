// Cost of one multicast processing pass: feeds the same bridge a prepared MDB
// answer again and again and reports the time per pass.
//
//   vorlind_mcpass <entries> <changed 0|1> <passes> <port>...
//
// Entry i names group i % 16 behind port (i / 16) % ports with node i / 64,
// so 16 entries give 16 groups on one port, 64 give 16 groups on 4 ports and
// 256 give 4 nodes per group and port. With changed = 1 two answers that
// differ in every node's sources and in one port alternate, so every pass
// rebuilds and sends the flood table and every port's table; with 0 the same
// answer repeats and, after the first pass, nothing is sent.
#include <arpa/inet.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "mcManager.h"
#include "mcTypes.h"

namespace {

std::vector<McMdbEntry> makeAnswer(uint32_t entries, const std::vector<uint32_t> &ports, bool variant)
{
    std::vector<McMdbEntry> answer(entries);
    for (uint32_t i = 0; i < entries; ++i) {
        McMdbEntry &e = answer[i];
        e.group.protocol = htons(0x0800);
        e.group.address[0] = 239;
        e.group.address[1] = 1;
        e.group.address[3] = static_cast<uint8_t>(i % 16);
        e.ifindex = ports[(i / 16) % ports.size()];
        const uint8_t mac[6] = {0x02, 0, 0, 0, static_cast<uint8_t>(i / 64), static_cast<uint8_t>(i % 16)};
        memcpy(e.mac, mac, sizeof(mac));
        e.filterMode = MC_FILTER_INCLUDE;
        e.nsrcs = 1;
        e.sources[0] = 10;
        e.sources[3] = variant ? 2 : 1;
    }
    if (variant && ports.size() > 1)
        answer[0].ifindex = ports[1];
    return answer;
}

double nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: %s <entries> <changed 0|1> <passes> <port>...\n", argv[0]);
        return 2;
    }
    uint32_t entries = static_cast<uint32_t>(atoi(argv[1]));
    bool changed = atoi(argv[2]) != 0;
    int passes = atoi(argv[3]);
    std::vector<uint32_t> ports;
    for (int i = 4; i < argc; ++i) {
        unsigned idx = if_nametoindex(argv[i]);
        if (idx == 0) {
            fprintf(stderr, "no interface %s\n", argv[i]);
            return 2;
        }
        ports.push_back(idx);
    }

    // The manager's state as its set-up leaves it, with one bridge known.
    mcManagerS.Initialised = 1;
    mcManagerS.MCNLSock = -1;
    mcManagerS.DbgModule = dbgModuleFind("mcManager");
    mcManagerS.DbgModule->Level = 0;
    strMapInit(&mcManagerS.SnooperMap, 10);
    McSnooper *snooper = static_cast<McSnooper *>(calloc(1, sizeof(McSnooper)));
    snprintf(snooper->Node.Name, sizeof(snooper->Node.Name), "br-bench");
    strMapInit(&snooper->interfaces, 10);
    strMapInsert(&mcManagerS.SnooperMap, &snooper->Node);

    std::vector<McMdbEntry> a = makeAnswer(entries, ports, false);
    std::vector<McMdbEntry> b = makeAnswer(entries, ports, true);

    // First pass creates the port records; it is not measured.
    mcManagerMCProcess(snooper, a.data(), entries);
    double start = nowNs();
    for (int p = 0; p < passes; ++p) {
        const std::vector<McMdbEntry> &answer = (changed && p % 2 == 0) ? b : a;
        mcManagerMCProcess(snooper, answer.data(), entries);
    }
    double elapsed = nowNs() - start;
    printf("entries=%u changed=%d passes=%d ns_per_pass=%.0f\n", entries, changed ? 1 : 0, passes,
           passes > 0 ? elapsed / passes : 0.0);
    return 0;
}
