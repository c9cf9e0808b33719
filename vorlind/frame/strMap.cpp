/*
 * Keeps the caller's nodes in singly linked chains, one per bucket, the bucket being strMapHash of
 * the name modulo Size. Insert, find and remove first make sure that buckets exist, while
 * iteration just reports an empty map as finished. The bucket is worked out from the name on each
 * call, so a node's name must not change while it is linked.
 */
#include "strMap.h"

#include <cstdlib>
#include <cstring>

namespace {

// A map used before strMapInit, or one whose buckets were destroyed, gets the
// default bucket count on first insert, find or remove.
bool ensureBuckets(strMap *map)
{
    if (map->Buckets && map->Size)
        return true;
    if (map->Buckets) {
        // Buckets without a size (an init with n = 0) cannot be indexed.
        std::free(map->Buckets);
        map->Buckets = nullptr;
    }
    strMapInit(map, STRMAP_DEFAULT_SIZE);
    return map->Size != 0;
}

strMapNode *firstFrom(const strMap *map, uint32_t bucket)
{
    for (uint32_t i = bucket; i < map->Size; i++)
        if (map->Buckets[i])
            return map->Buckets[i];
    return nullptr;
}

} // namespace

extern "C" {

// h is not cut to eight bits: "abc" gives 0x61, 0xA0, then 0x122, which is 290 and falls in bucket
// 0 of 10.
uint32_t strMapHash(const char *name)
{
    uint32_t h = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
        h = ((h << 1) | ((h >> 7) & 1u)) ^ *p;
    return h;
}

void strMapInit(strMap *map, uint32_t n)
{
    map->Size = 0;
    map->Count = 0;
    map->Buckets = static_cast<strMapNode **>(std::calloc(n ? n : 1, sizeof(strMapNode *)));
    if (map->Buckets)
        map->Size = n;
}

void strMapDestroy(strMap *map)
{
    std::free(map->Buckets);
    map->Buckets = nullptr;
    map->Size = 0;
    map->Count = 0;
}

strMapNode *strMapInsert(strMap *map, strMapNode *node)
{
    if (!node || !ensureBuckets(map))
        return nullptr;
    node->Next = nullptr;
    strMapNode **link = &map->Buckets[strMapHash(node->Name) % map->Size];
    // Appending at the tail keeps equal names in insertion order, so strMapFind returns the
    // oldest.
    while (*link)
        link = &(*link)->Next;
    *link = node;
    map->Count++;
    return node;
}

strMapNode *strMapFind(strMap *map, const char *name)
{
    if (!name || !ensureBuckets(map))
        return nullptr;
    for (strMapNode *n = map->Buckets[strMapHash(name) % map->Size]; n; n = n->Next)
        if (std::strncmp(n->Name, name, STRMAP_NAME_SIZE) == 0)
            return n;
    return nullptr;
}

strMapNode *strMapRemove(strMap *map, strMapNode *node)
{
    if (!node || !ensureBuckets(map))
        return nullptr;
    for (strMapNode **link = &map->Buckets[strMapHash(node->Name) % map->Size]; *link;
         link = &(*link)->Next) {
        if (*link == node) {
            *link = node->Next;
            // With Next cleared, strMapNext on a removed node would jump to the following bucket
            // and miss the rest of this chain.
            node->Next = nullptr;
            map->Count--;
            return node;
        }
    }
    return nullptr;
}

strMapNode *strMapFirst(strMap *map)
{
    if (!map->Size || !map->Buckets)
        return nullptr;
    return firstFrom(map, 0);
}

strMapNode *strMapNext(strMap *map, strMapNode *node)
{
    if (!node)
        return nullptr;
    if (node->Next)
        return node->Next;
    if (!map->Size || !map->Buckets)
        return nullptr;
    return firstFrom(map, strMapHash(node->Name) % map->Size + 1);
}

} // extern "C"
