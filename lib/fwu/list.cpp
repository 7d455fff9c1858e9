/*
 * Keeps a list in two allocations: the handle holds the header pointer and the first element, and
 * the header holds the count and the last element. Every insertion goes through new_elem, which
 * may create the list. Each function that changes the list keeps last pointing at the element
 * whose next is null, or at null when the list is empty.
 */
#include "fwu/list.h"

#include <cstdlib>

lst_t lst_create()
{
    auto *l = static_cast<lst_handle *>(malloc(sizeof(lst_handle)));
    auto *h = static_cast<lst_header *>(malloc(sizeof(lst_header)));
    // When either allocation fails, both are freed; free of null does nothing.
    if (!l || !h) {
        free(l);
        free(h);
        return nullptr;
    }
    h->count = 0;
    h->last = nullptr;
    l->hdr = h;
    l->first = nullptr;
    return l;
}

// A new element holding data, creating the list first when l is null; when
// memory runs out nothing is left behind and the result is null.
static lst_elem *new_elem(lst_t &l, void *data)
{
    bool created = false;
    if (!l) {
        if (!(l = lst_create()))
            return nullptr;
        created = true;
    }
    auto *e = static_cast<lst_elem *>(malloc(sizeof(lst_elem)));
    if (!e) {
        if (created) {
            lst_destroy(l);
            l = nullptr;
        }
        return nullptr;
    }
    e->data = data;
    return e;
}

lst_t lst_insert(lst_t l, void *data)
{
    lst_elem *e = new_elem(l, data);
    if (!e)
        return nullptr;
    e->next = l->first;
    l->first = e;
    // last changes only when the list was empty.
    if (!l->hdr->last)
        l->hdr->last = e;
    l->hdr->count++;
    return l;
}

lst_elem *lst_append(lst_t &l, lst_elem *after, void *data)
{
    lst_elem *e = new_elem(l, data);
    if (!e)
        return nullptr;
    // A null `after` means the end of the list; on an empty list last is also null, so the element
    // goes first.
    if (!after)
        after = l->hdr->last;
    if (after) {
        e->next = after->next;
        after->next = e;
    } else {
        e->next = l->first;
        l->first = e;
    }
    // The new element becomes last only when nothing follows it.
    if (!e->next)
        l->hdr->last = e;
    l->hdr->count++;
    return e;
}

void *lst_dequeue(lst_t l)
{
    if (!l || !l->first)
        return nullptr;
    lst_elem *e = l->first;
    void *data = e->data;
    l->first = e->next;
    // Emptying the list clears last, so the next insertion sets it again.
    if (!l->first)
        l->hdr->last = nullptr;
    l->hdr->count--;
    free(e);
    return data;
}

void lst_destroy(lst_t l)
{
    if (!l)
        return;
    for (lst_elem *e = l->first; e;) {
        lst_elem *next = e->next;
        free(e);
        e = next;
    }
    free(l->hdr);
    free(l);
}

lst_elem *lst_first(lst_t l)
{
    return l ? l->first : nullptr;
}

lst_elem *lst_last(lst_t l)
{
    return l ? l->hdr->last : nullptr;
}

lst_elem *lst_next(lst_elem *e)
{
    return e ? e->next : nullptr;
}

void *lst_data(lst_elem *e)
{
    return e ? e->data : nullptr;
}

int lst_nelements(lst_t l)
{
    return l ? l->hdr->count : 0;
}
