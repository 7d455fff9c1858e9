/*
 * Tests for the linked list, word copying and string lists. lst_t is a list handle whose elements
 * carry void pointers. contents and words turn a list, or a null-terminated string array, into
 * vectors for comparison. Values are small nonzero numbers, since lst_dequeue returns null on an
 * empty list and the drain loop stops there.
 */
#include "fwu/lcopy.h"
#include "fwu/list.h"
#include "fwu/strlist.h"

#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

void *iv(uintptr_t v)
{
    return reinterpret_cast<void *>(v);
}

std::vector<uintptr_t> contents(lst_t l)
{
    std::vector<uintptr_t> out;
    for (lst_elem *e = lst_first(l); e; e = lst_next(e))
        out.push_back(reinterpret_cast<uintptr_t>(lst_data(e)));
    return out;
}

std::vector<std::string> words(char **list)
{
    std::vector<std::string> out;
    for (char **p = list; p && *p; p++)
        out.emplace_back(*p);
    return out;
}

} // namespace

TEST(List, InsertAppendDequeue)
{
    // lst_insert puts data at the head, so 1 ends up before 2.
    lst_t l = lst_insert(nullptr, iv(2));   // creates the list
    ASSERT_NE(l, nullptr);
    l = lst_insert(l, iv(1));
    lst_elem *e3 = lst_append(l, nullptr, iv(3));   // after the last
    lst_append(l, lst_first(l), iv(15));            // after the first
    lst_elem *e4 = lst_append(l, e3, iv(4));        // after the last, named
    EXPECT_EQ(contents(l), (std::vector<uintptr_t>{1, 15, 2, 3, 4}));
    EXPECT_EQ(lst_nelements(l), 5);
    EXPECT_EQ(lst_last(l), e4);
    EXPECT_EQ(lst_dequeue(l), iv(1));
    EXPECT_EQ(lst_nelements(l), 4);
    while (lst_dequeue(l)) {
    }
    EXPECT_EQ(lst_nelements(l), 0);
    EXPECT_EQ(lst_last(l), nullptr);
    // The list is still usable once emptied: the last element was reset.
    lst_append(l, nullptr, iv(9));
    EXPECT_EQ(contents(l), (std::vector<uintptr_t>{9}));
    EXPECT_EQ(lst_last(l), lst_first(l));
    lst_destroy(l);
}

TEST(List, AppendToNullListKeepsTheList)
{
    lst_t l = nullptr;
    // l is non-null afterwards, so lst_append creates the list and stores it back through its
    // first argument.
    lst_elem *e = lst_append(l, nullptr, iv(7));
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(lst_first(l), e);
    EXPECT_EQ(lst_nelements(l), 1);
    lst_destroy(l);
}

TEST(List, NullSafety)
{
    EXPECT_EQ(lst_first(nullptr), nullptr);
    EXPECT_EQ(lst_last(nullptr), nullptr);
    EXPECT_EQ(lst_next(nullptr), nullptr);
    EXPECT_EQ(lst_data(nullptr), nullptr);
    EXPECT_EQ(lst_nelements(nullptr), 0);
    EXPECT_EQ(lst_dequeue(nullptr), nullptr);
    lst_destroy(nullptr);
    lst_t empty = lst_create();
    EXPECT_EQ(lst_dequeue(empty), nullptr);
    lst_destroy(empty);
}

TEST(Lcopy, CopiesWordsOverlapping)
{
    uint32_t a[5] = {1, 2, 3, 4, 5};
    // Overlap is handled like memmove: copying four words one place up gives 1, 1, 2, 3, 4, not a
    // run of 1s. Counts of 0 or below copy nothing.
    lcopy(a, a + 1, 4);
    EXPECT_EQ(std::vector<uint32_t>(a, a + 5), (std::vector<uint32_t>{1, 1, 2, 3, 4}));
    lcopy(a, a + 1, 0);
    lcopy(a, a + 1, -3);
    EXPECT_EQ(a[1], 1u);
}

TEST(StrList, Split)
{
    char **list = nullptr;
    // Spaces, tabs and newlines all separate words, and the word count is returned.
    EXPECT_EQ(str2strlist("  le0.in \t le1.out\nall  ", &list), 3);
    EXPECT_EQ(words(list), (std::vector<std::string>{"le0.in", "le1.out", "all"}));
    strlist_free(list);
    EXPECT_EQ(str2strlist("", &list), 0);
    // Empty input still gives a list, holding only the terminator.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], nullptr);
    strlist_free(list);
    EXPECT_EQ(str2strlist(nullptr, &list), 0);
    strlist_free(list);
    EXPECT_EQ(str2strlist("x", nullptr), -1);
}

TEST(StrList, IndexedLists)
{
    char ***arr = nullptr;
    // The leading number picks the slot and is read with C prefixes, 0x for hex and a leading 0
    // for octal; the rest of the line becomes that slot's word list.
    EXPECT_EQ(str_lst_get(&arr, "0 a b"), 0);
    EXPECT_EQ(str_lst_get(&arr, "0x2 c"), 2);    // hex; slot 1 stays an empty list
    EXPECT_EQ(str_lst_get(&arr, "01 d e f"), 1); // octal
    EXPECT_EQ(str_lst_get(&arr, "2 g"), 2);      // replaces slot 2
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(words(arr[0]), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(words(arr[1]), (std::vector<std::string>{"d", "e", "f"}));
    EXPECT_EQ(words(arr[2]), (std::vector<std::string>{"g"}));
    EXPECT_EQ(arr[3], nullptr);
    // Each bad line returns -1 and adds no slot.
    for (const char *bad : {"", "x 1", "-1 a", "99999999999 a", "3x a"})
        EXPECT_EQ(str_lst_get(&arr, bad), -1) << bad;
    EXPECT_EQ(arr[3], nullptr);
    char ***old = arr;
    // Index 0 starts a new array, and the old one is left for the caller to free.
    EXPECT_EQ(str_lst_get(&arr, "0 new"), 0);   // index 0 starts a new array
    EXPECT_NE(arr, old);
    EXPECT_EQ(words(arr[0]), (std::vector<std::string>{"new"}));
    EXPECT_EQ(arr[1], nullptr);
    str_lst_free(old);
    str_lst_free(arr);
    EXPECT_EQ(str_lst_get(nullptr, "0 a"), -1);
}

TEST(StrList, Membership)
{
    char *list[] = {const_cast<char *>("le0"), const_cast<char *>("le1"), nullptr};
    char *withall[] = {const_cast<char *>("x"), const_cast<char *>("all"), nullptr};
    // str_in matches when either side is "all", and treats a null string or a null list as a
    // match. strinlist checks only the first n entries, needs an exact match, gives "all" no
    // special meaning and returns false for null.
    EXPECT_TRUE(str_in("le1", list));
    EXPECT_FALSE(str_in("le2", list));
    EXPECT_TRUE(str_in("all", list));
    EXPECT_TRUE(str_in("le2", withall));
    EXPECT_TRUE(str_in(nullptr, list));
    EXPECT_TRUE(str_in("le2", nullptr));
    EXPECT_TRUE(strinlist("le1", list, 2));
    EXPECT_FALSE(strinlist("le1", list, 1));
    EXPECT_FALSE(strinlist("all", list, 2));
    EXPECT_FALSE(strinlist(nullptr, list, 2));
}

TEST(StrList, HostMembershipComparesAddresses)
{
    // gw and gw.example share an address in the fixture resolver.
    char *list[] = {const_cast<char *>("gw.example"), const_cast<char *>("10.0.0.1"), nullptr};
    // Entries are compared by address, so a name matches its number or another name for the same
    // address.
    EXPECT_TRUE(host_in("gw", list));
    EXPECT_TRUE(host_in("192.0.2.1", list));
    EXPECT_TRUE(host_in("10.0.0.1", list));
    EXPECT_FALSE(host_in("other.example", list));
    EXPECT_FALSE(host_in("nosuchhost", list));
}
