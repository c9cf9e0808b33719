// String-keyed chained hash map. Records kept in a map begin with a
// strMapNode; the map links nodes but never allocates or frees them.
#pragma once

#include <cstddef>
#include <cstdint>

// Names are at most 15 characters plus the NUL.
constexpr std::size_t STRMAP_NAME_SIZE = 16;
// Bucket count given to a map that is used before strMapInit.
constexpr uint32_t STRMAP_DEFAULT_SIZE = 10;

extern "C" {

struct strMapNode {
    strMapNode *Next;            // next node of the same bucket chain, null at the end
    char Name[STRMAP_NAME_SIZE]; // key, NUL-terminated
};

struct strMap {
    strMapNode **Buckets; // chain heads, null before first use
    uint32_t Size;        // number of buckets
    int32_t Count;        // number of nodes in the map
};

// Hash of a NUL-terminated name: a rotate-through-bit-7 and XOR per byte.
uint32_t strMapHash(const char *name);

// Allocates n empty buckets; Size stays 0 when the allocation fails.
void strMapInit(strMap *map, uint32_t n);
// Releases the bucket array only; the nodes are the caller's.
void strMapDestroy(strMap *map);
// Appends node (whose Next is reset) to its bucket's chain. Duplicates are kept.
// Returns node, or null when the map has no buckets and none could be made.
strMapNode *strMapInsert(strMap *map, strMapNode *node);
// First node whose name equals name over at most 16 bytes, or null.
strMapNode *strMapFind(strMap *map, const char *name);
// Unlinks exactly this node. Returns it, or null when it is not in the map.
strMapNode *strMapRemove(strMap *map, strMapNode *node);
// Iteration: buckets in index order, each chain in insertion order. A node may
// be removed once its successor has been fetched.
strMapNode *strMapFirst(strMap *map);
strMapNode *strMapNext(strMap *map, strMapNode *node);

} // extern "C"
