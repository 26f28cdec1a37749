// Singly linked list of caller-owned data pointers.
#pragma once

struct ListElmt {
    void *data;
    ListElmt *next;
};

struct List {
    int size;
    int (*match)(const void *key1, const void *key2);
    void (*destroy)(void *data);
    ListElmt *head;
    ListElmt *tail;
};

// Empty list; `destroy` (may be null) frees data items in list_destroy.
void list_init(List *list, void (*destroy)(void *data));
// Removes every element, handing each data item to the destroy operation
// when there is one, then clears the record.
void list_destroy(List *list);
// Inserts data behind `element`, or as the new head when element is null.
// 0, or -1 when no element could be allocated.
int list_ins_next(List *list, ListElmt *element, const void *data);
// Removes the successor of `element`, or the head when element is null, and
// returns its data through `data`.  -1 on an empty list or when element has
// no successor.
int list_rem_next(List *list, ListElmt *element, void **data);
