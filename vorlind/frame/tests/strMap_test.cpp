/*
 * Exercises the name-keyed chained hash map through its public calls and, in places, its Count,
 * Size, Buckets and Next fields. The tests own the nodes, as locals or vector elements, and the
 * map links them by address, so a node has to stay put while it is linked. Helpers build nodes,
 * collect names in iteration order and pick names that share a bucket, which lets the tests fix
 * chain layouts before checking order, removal and lookup.
 */
#include "strMap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

strMapNode makeNode(const char *name)
{
    strMapNode n{};
    // Copies at most one byte less than the field holds; the zeroed node supplies the terminator,
    // so an overlong name is cut, not left unterminated.
    std::memcpy(n.Name, name, std::min(std::strlen(name), sizeof(n.Name) - 1));
    return n;
}

std::vector<std::string> walk(strMap *map)
{
    std::vector<std::string> names;
    for (strMapNode *n = strMapFirst(map); n; n = strMapNext(map, n))
        names.emplace_back(n->Name);
    return names;
}

// Finds names that land in the wanted bucket of a 10-bucket map, so chain
// tests do not depend on hand-computed hashes.
std::vector<std::string> namesInBucket(uint32_t bucket, size_t count)
{
    std::vector<std::string> out;
    // Ends only once enough names match, so bucket must be below 10. The rising counter keeps the
    // names distinct.
    for (int i = 0; out.size() < count; i++) {
        std::string name = "if" + std::to_string(i);
        if (strMapHash(name.c_str()) % 10 == bucket)
            out.push_back(name);
    }
    return out;
}

TEST(StrMapHash, MatchesKnownValues)
{
    struct Case {
        const char *name;
        uint32_t hash;
    } cases[] = {
        {"", 0},
        {"a", 97},
        {"abc", 290},
        {"br-lan", 2847},
    };
    for (const auto &c : cases)
        EXPECT_EQ(strMapHash(c.name), c.hash) << c.name;
    // 2847 % 10 is 7, the slot a later test expects br-lan to occupy.
    EXPECT_EQ(strMapHash("br-lan") % 10, 7u);
}

TEST(StrMapHash, HighBytesAreUnsigned)
{
    // 0xff must not sign-extend into the upper bits.
    const char name[] = {'\xff', 0};
    // Read as a signed char the byte would be -1, which widens to 0xffffffff instead of 255.
    EXPECT_EQ(strMapHash(name), 0xffu);
}

TEST(StrMap, IteratesBucketsInIndexOrderAndChainsInInsertionOrder)
{
    strMap map{};
    strMapInit(&map, 10);
    auto b7 = namesInBucket(7, 2);
    auto b2 = namesInBucket(2, 2);
    // Insertion alternates between buckets 7 and 2, so the expected walk, both names of 2 and then
    // both of 7, cannot be mistaken for plain insertion order.
    std::vector<strMapNode> nodes = {makeNode(b7[0].c_str()), makeNode(b2[0].c_str()),
                                     makeNode(b7[1].c_str()), makeNode(b2[1].c_str())};
    for (auto &n : nodes)
        ASSERT_EQ(strMapInsert(&map, &n), &n);
    EXPECT_EQ(map.Count, 4);
    EXPECT_EQ(walk(&map), (std::vector<std::string>{b2[0], b2[1], b7[0], b7[1]}));
    strMapDestroy(&map);
}

TEST(StrMap, RemovingTheMiddleOfAChainKeepsItsEndsLinked)
{
    strMap map{};
    strMapInit(&map, 10);
    auto names = namesInBucket(4, 3);
    strMapNode a = makeNode(names[0].c_str()), b = makeNode(names[1].c_str()), c = makeNode(names[2].c_str());
    strMapInsert(&map, &a);
    strMapInsert(&map, &b);
    strMapInsert(&map, &c);

    EXPECT_EQ(strMapRemove(&map, &b), &b);
    EXPECT_EQ(map.Count, 2);
    // The first node still heads the chain and now points straight at the third.
    EXPECT_EQ(map.Buckets[4], &a);
    EXPECT_EQ(a.Next, &c);
    EXPECT_EQ(strMapFind(&map, names[1].c_str()), nullptr);
    EXPECT_EQ(strMapFind(&map, names[2].c_str()), &c);

    // A node that is not in the map is refused and the count stays.
    EXPECT_EQ(strMapRemove(&map, &b), nullptr);
    EXPECT_EQ(map.Count, 2);
    strMapDestroy(&map);
}

TEST(StrMap, DuplicatesAreKeptAndRemovedByIdentity)
{
    strMap map{};
    strMapInit(&map, 10);
    strMapNode first = makeNode("kev0"), second = makeNode("kev0");
    strMapInsert(&map, &first);
    strMapInsert(&map, &second);
    EXPECT_EQ(map.Count, 2);
    EXPECT_EQ(strMapFind(&map, "kev0"), &first);

    // Removes the later twin first: a removal that matched by name would take the earlier node out
    // instead.
    EXPECT_EQ(strMapRemove(&map, &second), &second);
    EXPECT_EQ(strMapFind(&map, "kev0"), &first);
    EXPECT_EQ(strMapRemove(&map, &first), &first);
    EXPECT_EQ(strMapFind(&map, "kev0"), nullptr);
    EXPECT_EQ(map.Count, 0);
    strMapDestroy(&map);
}

TEST(StrMap, RemovingAfterFetchingTheSuccessorEmptiesTheMap)
{
    strMap map{};
    strMapInit(&map, 10);
    std::vector<strMapNode> nodes;
    for (int i = 0; i < 25; i++)
        nodes.push_back(makeNode(("p" + std::to_string(i)).c_str()));
    // Inserting waits until the vector is full, because a growing vector moves its elements and
    // would leave the map with stale addresses.
    for (auto &n : nodes)
        strMapInsert(&map, &n);

    int visited = 0;
    for (strMapNode *n = strMapFirst(&map), *next; n; n = next, visited++) {
        // The successor is read while n is still linked. With 25 nodes in 10 buckets some chain
        // holds at least three, so the walk also steps within a chain.
        next = strMapNext(&map, n);
        ASSERT_EQ(strMapRemove(&map, n), n);
    }
    EXPECT_EQ(visited, 25);
    EXPECT_EQ(map.Count, 0);
    EXPECT_EQ(strMapFirst(&map), nullptr);
    strMapDestroy(&map);
}

TEST(StrMap, UnusedAndDestroyedMapsGetTenBuckets)
{
    // No strMapInit here: the zeroed map gets its ten buckets from the first calls made on it.
    strMap map{};
    EXPECT_EQ(strMapFirst(&map), nullptr);
    EXPECT_EQ(strMapFind(&map, "x"), nullptr);
    EXPECT_EQ(map.Size, 10u);

    strMapNode n = makeNode("br-lan");
    strMapInsert(&map, &n);
    // Destroyed with a node still linked; that node is a local, so the map must not free it.
    strMapDestroy(&map);
    EXPECT_EQ(map.Size, 0u);
    EXPECT_EQ(map.Count, 0);
    EXPECT_EQ(strMapFirst(&map), nullptr);

    strMapNode again = makeNode("br-lan");
    EXPECT_EQ(strMapInsert(&map, &again), &again);
    EXPECT_EQ(map.Size, 10u);
    EXPECT_EQ(map.Count, 1);
    EXPECT_EQ(map.Buckets[7], &again);
    strMapDestroy(&map);
}

TEST(StrMap, ZeroBucketInitIsUsable)
{
    strMap map{};
    // A bucket index is a hash modulo the size, so a size of zero could not be used as it is.
    strMapInit(&map, 0);
    strMapNode n = makeNode("abc");
    EXPECT_EQ(strMapInsert(&map, &n), &n);
    EXPECT_EQ(strMapFind(&map, "abc"), &n);
    strMapDestroy(&map);
}

TEST(StrMap, FindComparesAtMostSixteenBytes)
{
    strMap map{};
    strMapInit(&map, 10);
    strMapNode n = makeNode("abcdefghijklmnopq"); // stored as 15 characters
    strMapInsert(&map, &n);
    EXPECT_STREQ(n.Name, "abcdefghijklmno");
    EXPECT_EQ(strMapFind(&map, "abcdefghijklmno"), &n);
    // The sixteenth character, p, falls where the stored name has its terminator, so the two
    // differ within the compared bytes.
    EXPECT_EQ(strMapFind(&map, "abcdefghijklmnop"), nullptr);
    strMapDestroy(&map);
}

} // namespace
