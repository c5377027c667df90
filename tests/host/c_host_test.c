/* A host written in C99 against nothing but timer.h and the shared library:
 * the README's example, checked. */
#include <stdio.h>
#include <string.h>

#include "timer.h"

static int failures = 0;
#define CHECK(cond)                                                    \
    do {                                                               \
        if (!(cond)) {                                                 \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                \
        }                                                              \
    } while (0)

int main(void) {
    CircularBuffer* buf = AllocCircularBuffer(64); /* 16 events a side */
    CHECK(buf != NULL);
    if (!buf) return 1;
    CHECK(buf->Capacity == 64 && buf->SideLimit == 16 && buf->Direction == 1);

    /* Note-on then note-off of middle C on port 0, one second apart at the
     * default 96 ticks per second. */
    EventRecord on = {0, 0x00643C90u, 0x00003C80u, 1, 2};
    EventRecord off = {96, 0x00003C80u, 0x00643C90u, 3, 4};
    PutEvent(buf, &on);
    CHECK(buf->PutFailed == 0);
    PutEvent(buf, &off);
    CHECK(buf->PutFailed == 0);
    CHECK(GetLastPutTime(buf) == 96);

    EventRecord next;
    CHECK(GetNextTime(buf, &next) == 0);
    CHECK(next.ForwardMessage == on.ForwardMessage);

    EventRecord taken;
    CHECK(GetEvent(buf, &taken) == 1 && taken.Tick == 0);
    CHECK(GetNextTime(buf, NULL) == 1000); /* tick 96 is 1000 ms */
    CHECK(GetEvent(buf, &taken) == 1 && taken.ForwardValue == 3);
    CHECK(GetEvent(buf, &taken) == 0);
    CHECK(IsBufEmpty(buf) == 1);

    ClearCircularBuffer(buf);
    CHECK(buf->StoredCount == 0);
    CHECK(FreeCircularBuffer(buf) == 0);

    if (failures) {
        fprintf(stderr, "c_host_test: %d failed\n", failures);
        return 1;
    }
    printf("c_host_test: ok\n");
    return 0;
}
