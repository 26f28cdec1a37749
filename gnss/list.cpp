#include "gnss/list.h"

#include <cstdlib>
#include <cstring>

void list_init(List *list, void (*destroy)(void *data))
{
    list->size = 0;
    list->match = nullptr;
    list->destroy = destroy;
    list->head = nullptr;
    list->tail = nullptr;
}

void list_destroy(List *list)
{
    void *data = nullptr;
    while (list->size > 0) {
        if (list_rem_next(list, nullptr, &data) != 0)
            break;
        if (list->destroy)
            list->destroy(data);
    }
    std::memset(list, 0, sizeof *list);
}

int list_ins_next(List *list, ListElmt *element, const void *data)
{
    auto *fresh = static_cast<ListElmt *>(std::malloc(sizeof(ListElmt)));
    if (!fresh)
        return -1;
    fresh->data = const_cast<void *>(data);
    if (!element) {
        if (list->size == 0)
            list->tail = fresh;
        fresh->next = list->head;
        list->head = fresh;
    } else {
        if (!element->next)
            list->tail = fresh;
        fresh->next = element->next;
        element->next = fresh;
    }
    ++list->size;
    return 0;
}

int list_rem_next(List *list, ListElmt *element, void **data)
{
    if (list->size == 0 || !list->head)
        return -1;
    ListElmt *old = nullptr;
    if (!element) {
        old = list->head;
        *data = old->data;
        list->head = old->next;
        if (list->size == 1)
            list->tail = nullptr;
    } else {
        if (!element->next)
            return -1;
        old = element->next;
        *data = old->data;
        element->next = old->next;
        if (!element->next)
            list->tail = element;
    }
    std::free(old);
    --list->size;
    return 0;
}
