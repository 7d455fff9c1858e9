/*
 * Builds and searches word lists. split_words cuts text at white space, and make_list copies the
 * words into a calloc'd null-terminated array. str2strlist returns such a list, and str_lst_get
 * places one at a slot of a growable array of lists. The membership tests share any_in, which
 * treats a missing list or the word "all" as matching everything.
 */
#include "fwu/strlist.h"

#include "fwu/hostaddr.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static std::vector<std::string> split_words(const char *text)
{
    std::vector<std::string> words;
    if (!text)
        return words;
    const char *p = text;
    for (;;) {
        while (*p && isspace(static_cast<unsigned char>(*p)))
            p++;
        if (!*p)
            break;
        const char *start = p;
        while (*p && !isspace(static_cast<unsigned char>(*p)))
            p++;
        words.emplace_back(start, p);
    }
    return words;
}

// A heap word list from words; null when memory runs out.
static char **make_list(const std::vector<std::string> &words)
{
    // calloc zeroes the extra slot, so the list is null-terminated before any word goes in, and a
    // half-built list can be freed by strlist_free.
    auto **list = static_cast<char **>(calloc(words.size() + 1, sizeof(char *)));
    if (!list)
        return nullptr;
    for (size_t i = 0; i < words.size(); i++) {
        if (!(list[i] = strdup(words[i].c_str()))) {
            strlist_free(list);
            return nullptr;
        }
    }
    return list;
}

int str2strlist(const char *text, char ***out)
{
    if (!out) {
        errno = EINVAL;
        return -1;
    }
    std::vector<std::string> words = split_words(text);
    *out = make_list(words);
    if (!*out) {
        errno = ENOMEM;
        return -1;
    }
    return static_cast<int>(words.size());
}

void strlist_free(char **list)
{
    if (!list)
        return;
    for (char **p = list; *p; p++)
        free(*p);
    free(list);
}

int str_lst_get(char ****array, const char *text)
{
    if (!array || !text) {
        errno = EINVAL;
        return -1;
    }
    char *end = nullptr;
    errno = 0;
    long index = strtol(text, &end, 0);
    // Text after the number must start with white space: "3x" fails, while "3 a b" gives index 3
    // and the words a and b.
    if (end == text || errno || index < 0 || index > STR_LST_MAXINDEX ||
        (*end && !isspace(static_cast<unsigned char>(*end)))) {
        errno = EINVAL;
        return -1;
    }
    char **list = make_list(split_words(end));
    if (!list) {
        errno = ENOMEM;
        return -1;
    }
    // Index 0 ignores the old array, so that array is neither extended nor freed here.
    char ***arr = index == 0 ? nullptr : *array;
    size_t have = 0;
    if (arr)
        while (arr[have])
            have++;
    // Slots up to index must exist and the array must stay null-terminated;
    // slots between the old end and index hold empty lists so that the
    // terminator stays at the end.
    if (!arr || static_cast<size_t>(index) >= have) {
        // For example, index 3 into an array holding 1 list gives want 5: slots 1 and 2 get empty
        // lists, slot 3 the new one, and slot 4 stays the terminator.
        size_t want = static_cast<size_t>(index) + 2;
        auto ***grown = static_cast<char ***>(realloc(arr, want * sizeof(char **)));
        if (!grown) {
            strlist_free(list);
            errno = ENOMEM;
            return -1;
        }
        arr = grown;
        for (size_t i = have; i < want; i++)
            arr[i] = nullptr;
        for (size_t i = have; i < static_cast<size_t>(index); i++) {
            // On failure the array is still handed back, null-terminated at the slot that failed,
            // so str_lst_free can release what it holds.
            if (!(arr[i] = make_list({}))) {
                strlist_free(list);
                *array = arr;
                errno = ENOMEM;
                return -1;
            }
        }
    } else {
        strlist_free(arr[index]);
    }
    arr[index] = list;
    *array = arr;
    return static_cast<int>(index);
}

void str_lst_free(char ***array)
{
    if (!array)
        return;
    for (char ***p = array; *p; p++)
        strlist_free(*p);
    free(array);
}

static int any_in(const char *name, char **list, int (*same)(const char *, const char *))
{
    if (!list || !name || strcmp(name, "all") == 0)
        return 1;
    for (char **p = list; *p; p++)
        if (strcmp(*p, "all") == 0 || same(*p, name))
            return 1;
    return 0;
}

int str_in(const char *name, char **list)
{
    // The lambda has no captures, so it converts to the plain function pointer that any_in takes.
    return any_in(name, list, [](const char *a, const char *b) { return strcmp(a, b) == 0 ? 1 : 0; });
}

int strinlist(const char *name, char **array, int n)
{
    if (!name || !array)
        return 0;
    // Unlike str_in, this scans a given count, skips null entries and gives no meaning to "all".
    for (int i = 0; i < n; i++)
        if (array[i] && strcmp(array[i], name) == 0)
            return 1;
    return 0;
}

int host_in(const char *name, char **list)
{
    return any_in(name, list, [](const char *a, const char *b) { return hostcmp(a, b) == 0 ? 1 : 0; });
}
