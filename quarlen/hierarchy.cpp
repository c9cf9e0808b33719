// Interface discovery: radios and VAPs from "/sys/class/net/" and the
// interface ioctls, stations from each VAP's station list in the driver.
#include "hierarchy.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include "bytes.h"
#include "driver.h"
#include "znq_nl80211_wrapper.h"

namespace {

// Builds and frees the tree of radios, VAPs and stations under an ap_rec. stats_hierachy_init
// sorts the interface names into two lists, then makes the radio records and after them the VAP
// records, since is_vap_radiochild searches the radios already in the tree. Each VAP gets its
// stations before it is attached to its radio. Records are linked through their stats_hdr and
// belong to the tree once attached. stats_hierachy_deinit frees them, and is needed after a failed
// discovery too, because what was attached stays under the root.
constexpr const char *kSysNet = "/sys/class/net/";
constexpr size_t kIfnameSize = sizeof(vap_stats::name);
// The longest path built here is 15 characters of directory, 15 of name and 7 of "/parent", 38
// bytes with the terminator.
constexpr size_t kPathSize = 100;
constexpr size_t kMacLen = sizeof(sta_rec::mac);
static_assert(kIfnameSize == 16 && sizeof(radio_stats::name) == kIfnameSize);
static_assert(kMacLen == 6 && sizeof(vap_stats::hwaddr) == kMacLen && sizeof(radio_stats::hwaddr) == kMacLen);

// Station list: one request of 31200 bytes holds 50 records. In ioctl mode a
// reply that leaves no room for another whole record asks again, at least
// doubled and in whole records, up to the most whole records the 16-bit
// length field can carry: 31200, 62400, 65520 bytes, so never more than three
// requests, however the driver fills (whole records or every byte).
constexpr uint32_t kStaListBuf = 31200;
constexpr uint32_t kStaListMax = 65535 / kStaInfoLen * kStaInfoLen; // 105 records
// Room for four whole records of 624 bytes, 2496 in all; the list therefore comes in several
// chunks when there are more stations.
constexpr uint32_t kStaListChunk = 3072;
constexpr int kParamStaListMode = 616;
constexpr int kStaListModeReady = 6;

constexpr const char *kMsgOrphan = "quarlen: Error - Serious: Found orphaned VAP\n";
constexpr const char *kMsgNoNodeInfo = "quarlen: Error - Unable to allocate memory for node information\n";
constexpr const char *kMsgNoNodeStats = "quarlen: Error - Unable to allocate memory for node stats\n";

// The test is on bits, not on equality: a symbolic link has type 10, which is 8 + 2, and passes.
// Type 0 (unknown) and 1 (FIFO) share no bit with the mask and are passed over.
constexpr unsigned char kDtMask = 0x2 | 0x4 | 0x8; // character, directory, regular (and links)

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Frees the VAP and its stations but does not unlink it from a radio, so it suits a VAP not yet
// attached or a tree being torn down. Freeing through the stats_hdr pointer relies on the header
// being the first member of the record.
void free_vap(vap_rec *vap)
{
    stats_hdr *s = vap->hdr.first_child;
    while (s != nullptr) {
        stats_hdr *n = s->next;
        free(s);
        s = n;
    }
    free(vap);
}

// Reads the interface's hardware address and flags. Returns false (after
// reporting) when either ioctl fails.
bool read_if(int sock, const char *name, uint8_t hwaddr[6], short *flags)
{
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(sock, SIOCGIFHWADDR, &ifr) < 0) {
        perror("SIOCGIFHWADDR");
        return false;
    }
    // The address has to be copied out before the next ioctl, because flags and address share one
    // union in ifreq. The name lies outside that union and serves both calls.
    memcpy(hwaddr, ifr.ifr_hwaddr.sa_data, kMacLen);
    if (ioctl(sock, SIOCGIFFLAGS, &ifr) < 0) {
        perror("SIOCGIFFLAGS");
        return false;
    }
    *flags = ifr.ifr_flags;
    return true;
}

// Next station-list request size: doubled, whole records, within the 16-bit length.
uint32_t stalist_next_size(uint32_t size)
{
    // Adding 623 before the division rounds up to whole records. From 62400 the doubled size is
    // 124800, which the limit brings down to 65520.
    uint32_t next = (size * 2 + kStaInfoLen - 1) / kStaInfoLen * kStaInfoLen;
    return next > kStaListMax ? kStaListMax : next;
}

// Cleans up after discovery; `end` frees the VAP being built.
void release_lists(sys_ifnames *radios, sys_ifnames *vaps)
{
    // The tree holds its own copies of the names, so the lists can go while the records stay.
    sys_ifnames_deinit(radios);
    sys_ifnames_deinit(vaps);
}

} // namespace

extern "C" {

// cur_vap tells nodestats_list_callback which VAP the arriving stations belong to. It is set only
// while nodestats_list_vendor runs its command, so two station lists cannot be fetched at once.
hierarchy_state hierarchy;

// Every slot gets its 16 bytes up front, so adding a name needs no allocation. The capacity is set
// last: after a failure the list is empty with null items, and sys_ifnames_deinit can still be
// called on it.
int sys_ifnames_init(sys_ifnames *list, int capacity)
{
    list->used = 0;
    list->capacity = 0;
    list->items = static_cast<char **>(calloc(static_cast<size_t>(capacity), sizeof(char *)));
    if (list->items == nullptr)
        return -ENOMEM;
    for (int i = 0; i < capacity; i++) {
        list->items[i] = static_cast<char *>(calloc(1, kIfnameSize));
        if (list->items[i] == nullptr) {
            for (int j = 0; j < i; j++)
                free(list->items[j]);
            free(list->items);
            list->items = nullptr;
            return -1; // deliberately not -ENOMEM: the result this failure has always had
        }
    }
    list->capacity = capacity;
    return 0;
}

// Returns -ENOMEM when the list is full, which the caller answers with sys_ifnames_extend and a
// second try, and -1 when the name is too long. The length check is what lets strcpy stay within
// the slot.
int sys_ifnames_add(sys_ifnames *list, const char *name)
{
    if (list->items == nullptr || list->used >= list->capacity)
        return -ENOMEM;
    if (strnlen(name, kIfnameSize) >= kIfnameSize) {
        fprintf(stderr, kMsgIfnameLong, __func__, 580);
        return -1;
    }
    strcpy(list->items[list->used], name);
    list->used++;
    return 0;
}

int sys_ifnames_extend(sys_ifnames *list)
{
    int cap = list->capacity + kIfnamesGrowth;
    char **items = static_cast<char **>(realloc(list->items, static_cast<size_t>(cap) * sizeof(char *)));
    if (items == nullptr)
        return -ENOMEM;
    // Stored at once, because realloc may have released the old array; a failure in the loop below
    // must not leave the list pointing to it. If realloc itself fails, the old list is still
    // whole.
    list->items = items;
    for (int i = list->capacity; i < cap; i++) {
        items[i] = static_cast<char *>(calloc(1, kIfnameSize));
        if (items[i] == nullptr) {
            list->capacity = i; // keep what was made, so deinit frees it
            return -ENOMEM;
        }
    }
    list->capacity = cap;
    return 0;
}

void sys_ifnames_deinit(sys_ifnames *list)
{
    if (list->items != nullptr) {
        // Runs to the capacity and not to `used`, since unused slots own memory as well.
        for (int i = 0; i < list->capacity; i++)
            free(list->items[i]);
        free(list->items);
    }
    list->items = nullptr;
    list->capacity = 0;
    list->used = 0;
}

// Accepts "wifi" followed by digits only: "wifi0" and "wifi12" pass, "wifi" and "wifi0a" do not.
// name[4] may be read because the four characters before it have matched, so the string has not
// ended earlier.
int is_radio_ifname_valid(const char *name)
{
    if (strncmp(name, "wifi", 4) != 0 || !is_digit(name[4]))
        return 0;
    for (size_t i = 5; i < kIfnameSize && name[i] != '\0'; i++)
        if (!is_digit(name[i]))
            return 0;
    return 1;
}

int is_vap_ifname_valid(const char *name)
{
    // An interface name never holds a '/' and is never "." or "..": anything
    // else would make the path name some other file than the interface's.
    if (strchr(name, '/') != nullptr || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return 0;
    char path[kPathSize];
    // The presence of the "parent" file is what makes an interface a VAP; its contents are read
    // later, by is_vap_radiochild. A path that would be cut short is refused, as it would name
    // another file.
    int n = snprintf(path, sizeof path, "%s%s/parent", kSysNet, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path)
        return 0;
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return 0;
    fclose(f);
    return 1;
}

// Appends at the tail, so children keep the order in which they were found. The child's own links
// are overwritten, so it must not be in a list already.
void stats_append_child(stats_hdr *parent, stats_hdr *child)
{
    child->parent = parent;
    child->next = nullptr;
    if (parent->first_child == nullptr) {
        child->prev = nullptr;
        parent->first_child = child;
        return;
    }
    stats_hdr *last = parent->first_child;
    while (last->next != nullptr)
        last = last->next;
    last->next = child;
    child->prev = last;
}

radio_rec *is_vap_radiochild(ap_rec *root, vap_rec *vap)
{
    char parent[kIfnameSize];
    int parent_state = 0; // 0 not read yet, 1 read, -1 no parent file
    for (radio_rec *r = first_radio(root); r != nullptr; r = next_radio(r)) {
        // The first byte is left out, so a VAP whose address differs from its radio's only there
        // still matches.
        if (memcmp(&vap->s.hwaddr[1], &r->s.hwaddr[1], kMacLen - 1) == 0)
            return r;
        if (parent_state == 0) {
            // Set before the attempt, so a missing or unreadable file is tried once and not again
            // for each radio.
            parent_state = -1;
            char path[kPathSize];
            int n = snprintf(path, sizeof path, "%s%s/parent", kSysNet, vap->s.name);
            FILE *f = (n > 0 && static_cast<size_t>(n) < sizeof path) ? fopen(path, "re") : nullptr;
            if (f != nullptr) {
                memset(parent, 0, sizeof parent);
                if (fgets(parent, sizeof parent, f) != nullptr)
                    parent_state = 1;
                fclose(f);
            }
        }
        // Five characters cover "wifi" and one digit, which leaves out the newline that fgets
        // keeps at the end of the line.
        if (parent_state == 1 && strncmp(parent, r->s.name, 5) == 0)
            return r;
    }
    return nullptr;
}

// Makes one station for each record in the buffer. Stations attached before an allocation fails
// stay with the VAP, and the caller decides whether to keep them. Trailing bytes too few for a
// whole record are ignored.
int nodestats_walk(vap_rec *vap, const uint8_t *buf, size_t len)
{
    while (len >= kStaInfoLen) {
        sta_rec *sta = static_cast<sta_rec *>(calloc(1, sizeof(sta_rec)));
        if (sta == nullptr)
            return -ENOMEM;
        sta->hdr.type = STATS_TYPE_STA;
        memcpy(sta->stainfo, buf, kStaInfoLen);
        memcpy(sta->mac, buf + stainfo::kMac, kMacLen);
        stats_append_child(&vap->hdr, &sta->hdr);
        size_t step = get_le16(buf + stainfo::kRecLen);
        // The record states its own length, which may exceed 624. A step of 0 would repeat the
        // same record without end, and one beyond `len` would leave the buffer. The current
        // station is already attached when the walk stops: with 1300 bytes left and a step of 640,
        // the next record starts with 660 left.
        if (step == 0 || step > len)
            break;
        buf += step;
        len -= step;
    }
    return 0;
}

void nodestats_list_callback(znq_vendor_data *rec)
{
    uint32_t n = rec->len;
    if (n < kStaInfoLen)
        return;
    if (hierarchy.cur_vap != nullptr &&
        nodestats_walk(hierarchy.cur_vap, static_cast<const uint8_t *>(rec->buf), n) < 0)
        fputs(kMsgNoNodeStats, stderr); // the stations made so far stay
    // On entry rec->len is the number of bytes that arrived; on return it is the room offered for
    // the next chunk, so it has to be put back to the full chunk size.
    rec->len = kStaListChunk;
}

// The buffer is walked only after the last request. Each request fetches the list from its start,
// so walking it earlier would add the same stations twice.
int nodestats_list_ioctl(vap_rec *vap, int sock)
{
    uint32_t size = kStaListBuf;
    uint8_t *buf = static_cast<uint8_t *>(calloc(1, size));
    if (buf == nullptr) {
        fputs(kMsgNoNodeInfo, stderr);
        return -ENOMEM;
    }
    uint32_t filled = 0;
    for (;;) {
        iwreq wrq;
        memset(&wrq, 0, sizeof wrq);
        memcpy(wrq.ifr_name, vap->s.name, strnlen(vap->s.name, kIfnameSize - 1));
        wrq.u.data.pointer = buf;
        wrq.u.data.length = static_cast<uint16_t>(size);
        if (ioctl(sock, kIoctlStaInfo, &wrq) < 0) {
            perror("IEEE80211_IOCTL_STA_INFO");
            free(buf);
            return -1;
        }
        filled = wrq.u.data.length;
        // Done when one more record would still have fitted. With 49 records, 30576 + 624 equals
        // 31200 and the loop ends; with 50 the buffer is full, the list may go on, and a larger
        // request follows.
        if (filled + kStaInfoLen <= size || size >= kStaListMax)
            break;
        uint32_t next = stalist_next_size(size);
        uint8_t *grown = static_cast<uint8_t *>(realloc(buf, next));
        if (grown == nullptr) {
            fputs(kMsgNoNodeInfo, stderr);
            // A failed realloc leaves the old block allocated, so it is freed here.
            free(buf);
            return -ENOMEM;
        }
        memset(grown + size, 0, next - size); // nothing uninitialised, whatever the driver claims
        buf = grown;
        size = next;
    }
    // Never walk past what the buffer holds, whatever the driver claims.
    if (filled > size)
        filled = size;
    int r = 0;
    if (filled >= kStaInfoLen && nodestats_walk(vap, buf, filled) < 0) {
        fputs(kMsgNoNodeStats, stderr);
        r = -ENOMEM;
    }
    free(buf);
    return r;
}

// Stations arrive through nodestats_list_callback while the command runs.
int nodestats_list_vendor(vap_rec *vap, int)
{
    uint8_t *buf = static_cast<uint8_t *>(calloc(1, kStaListBuf));
    if (buf == nullptr) {
        fputs(kMsgNoNodeInfo, stderr);
        return -ENOMEM;
    }
    int mode = get_vap_priv_int_param(vap->s.name, kParamStaListMode);
    // Must be set before the command, as the callback runs inside it. For another mode value no
    // command is sent, and the VAP is kept without stations.
    hierarchy.cur_vap = vap;
    if (mode == kStaListModeReady) {
        znq_vendor_data rec{};
        rec.buf = buf;
        // Offers one chunk, not the whole 31200-byte buffer; each chunk is walked in the callback
        // before the next one arrives.
        rec.len = kStaListChunk;
        rec.cb = nodestats_list_callback;
        // The list is whatever arrived; a failed command just leaves it short.
        wifi_cfg80211_send_generic_command(&driver.sock_ctx.vendor, kVendorSelector, kSubcmdStaList,
                                           vap->s.name, &rec, kStaListChunk);
    }
    hierarchy.cur_vap = nullptr;
    free(buf);
    return 0;
}

int nodestats_hierarchy_init(vap_rec *vap, int sock)
{
    if (strnlen(vap->s.name, kIfnameSize) >= kIfnameSize) {
        fprintf(stderr, kMsgIfnameLong, __func__, 691);
        return -1;
    }
    // Indexed by the driver's mode: station lists build records of this
    // layer, so the driver's table of operations stops below them.
    static constexpr int (*kStationList[])(vap_rec *, int) = {nodestats_list_ioctl, nodestats_list_vendor};
    // The comparison turns the flag into index 0 or 1, so the order of the table matters: ioctl
    // first, vendor second.
    return kStationList[driver.ops->cfg80211 != 0](vap, sock);
}

int stats_hierachy_init(ap_rec *root, int sock)
{
    sys_ifnames radios{}, vaps{};
    if (sys_ifnames_init(&radios, kIfnamesRadioInit) != 0)
        return HIERARCHY_END_RUN;
    if (sys_ifnames_init(&vaps, kIfnamesVapInit) != 0) {
        sys_ifnames_deinit(&radios);
        return HIERARCHY_END_RUN;
    }

    DIR *dir = opendir(kSysNet);
    if (dir == nullptr) {
        perror(kSysNet);
        release_lists(&radios, &vaps);
        return HIERARCHY_END_RUN;
    }
    for (dirent *de = readdir(dir); de != nullptr; de = readdir(dir)) {
        if ((de->d_type & kDtMask) == 0)
            continue;
        char name[kIfnameSize];
        // Guarantees that the strcpy below fits, and that sys_ifnames_add can later fail only for
        // want of a free slot.
        if (strlen(de->d_name) >= kIfnameSize) {
            fprintf(stderr, kMsgIfnameLong, __func__, 872);
            closedir(dir);
            release_lists(&radios, &vaps);
            return HIERARCHY_END_RUN;
        }
        strcpy(name, de->d_name);
        if (name[0] == '.')
            continue;
        sys_ifnames *list;
        if (is_radio_ifname_valid(name))
            list = &radios;
        else if (is_vap_ifname_valid(name))
            list = &vaps;
        else
            continue;
        if (sys_ifnames_add(list, name) != 0 &&
            (sys_ifnames_extend(list) != 0 || sys_ifnames_add(list, name) != 0)) {
            closedir(dir);
            release_lists(&radios, &vaps);
            return HIERARCHY_END_RUN;
        }
    }
    closedir(dir);

    for (int i = 0; i < radios.used; i++) {
        uint8_t hw[kMacLen];
        short flags;
        if (!read_if(sock, radios.items[i], hw, &flags)) {
            release_lists(&radios, &vaps);
            return HIERARCHY_END_RUN;
        }
        // A radio must be running, whereas a VAP below passes when it is up or running.
        if (!(flags & IFF_RUNNING))
            continue;
        radio_rec *r = static_cast<radio_rec *>(calloc(1, sizeof(radio_rec)));
        if (r == nullptr) {
            release_lists(&radios, &vaps);
            return HIERARCHY_END_RUN;
        }
        r->hdr.type = STATS_TYPE_RADIO;
        strcpy(r->s.name, radios.items[i]);
        memcpy(r->s.hwaddr, hw, kMacLen);
        stats_append_child(&root->hdr, &r->hdr);
    }

    for (int i = 0; i < vaps.used; i++) {
        uint8_t hw[kMacLen];
        short flags;
        if (!read_if(sock, vaps.items[i], hw, &flags)) {
            release_lists(&radios, &vaps);
            return HIERARCHY_END_RUN;
        }
        if (!(flags & (IFF_UP | IFF_RUNNING)))
            continue;
        vap_rec *v = static_cast<vap_rec *>(calloc(1, sizeof(vap_rec)));
        if (v == nullptr) {
            release_lists(&radios, &vaps);
            return HIERARCHY_END_RUN;
        }
        v->hdr.type = STATS_TYPE_VAP;
        strcpy(v->s.name, vaps.items[i]);
        memcpy(v->s.hwaddr, hw, kMacLen);
        // Looked up before the stations are requested, so a VAP without a radio costs no driver
        // call. A radio passed over above as not running is not in the tree and cannot be found
        // here, which ends the run if no other radio matches.
        radio_rec *parent = is_vap_radiochild(root, v);
        if (parent == nullptr) {
            fputs(kMsgOrphan, stderr);
            free_vap(v);
            release_lists(&radios, &vaps);
            return HIERARCHY_END_RUN;
        }
        // The VAP is still outside the tree here, so a failure can free it without leaving a link
        // to it in the radio. After a failed request the remaining VAPs are not visited.
        int r = nodestats_hierarchy_init(v, sock);
        if (r != 0) {
            free_vap(v);
            release_lists(&radios, &vaps);
            // A failed request keeps what was built; no memory ends the run.
            return r == -ENOMEM ? HIERARCHY_END_RUN : HIERARCHY_BUILT;
        }
        stats_append_child(&parent->hdr, &v->hdr);
    }
    release_lists(&radios, &vaps);
    return HIERARCHY_BUILT;
}

// Each `next` is read before its record is freed. The root belongs to the caller and is only
// emptied, so a second call finds nothing to free.
void stats_hierachy_deinit(ap_rec *root)
{
    stats_hdr *r = root->hdr.first_child;
    while (r != nullptr) {
        stats_hdr *rn = r->next;
        stats_hdr *v = r->first_child;
        while (v != nullptr) {
            stats_hdr *vn = v->next;
            free_vap(reinterpret_cast<vap_rec *>(v));
            v = vn;
        }
        free(r);
        r = rn;
    }
    root->hdr.first_child = nullptr;
}

} // extern "C"
