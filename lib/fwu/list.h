// Singly linked lists of untyped data words.
//
// A list handle points at a header {count, last element}; the handle's own
// second word is the first element, so iteration runs
//   for (lst_elem *e = lst_first(l); e; e = lst_next(e)) ... lst_data(e) ...
// The list never frees the data it carries.
#pragma once

struct lst_elem {
    void *data;
    lst_elem *next;
};

struct lst_header {
    int count;
    lst_elem *last;
};

struct lst_handle {
    lst_header *hdr;
    lst_elem *first;
};

using lst_t = lst_handle *;

// A new empty list, or null when memory runs out.
lst_t lst_create();

// Puts data first, creating the list when l is null; returns the list, or
// null when memory runs out (an existing list is then left unchanged).
lst_t lst_insert(lst_t l, void *data);

// Puts data after element `after`, or after the last element when `after`
// is null. When l is null a list is created and stored back into l, so the
// caller keeps hold of it. Returns the new element, or null when memory runs
// out.
lst_elem *lst_append(lst_t &l, lst_elem *after, void *data);

// Removes the first element and returns its data (null when empty).
void *lst_dequeue(lst_t l);

// Frees the elements and the header, not the data. Accepts null.
void lst_destroy(lst_t l);

// Null-safe accessors: a null list or element yields null or 0.
lst_elem *lst_first(lst_t l);
lst_elem *lst_last(lst_t l);
lst_elem *lst_next(lst_elem *e);
void *lst_data(lst_elem *e);
int lst_nelements(lst_t l);
