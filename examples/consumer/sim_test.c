/* A host's own test on the simulated platform (timer_sim.h, inside
 * libtimer.so): the engine plays two notes on a device that the test adds,
 * on a clock that only the test moves, so every time is exact whatever the
 * machine's load. */
#include <stdio.h>

#include "timer.h"
#include "timer_sim.h"

int main(void) {
    int failures = 0;
    TimerSimInstall();
    const int device = TimerSimAddOutputDevice("test synth"); /* system device 0: port slot 1 */
    HWND window = (HWND)(uintptr_t)0x5EED;                    /* the simulation takes any window */
    InitializeDll(window);

    CircularBuffer* buf = AllocCircularBuffer(64);
    EventRecord on = {0, 0x01643C90, 0x01003C80, 1, 1};   /* port 1: note-on C4 */
    EventRecord off = {96, 0x01003C80, 0x01643C90, 2, 2}; /* one second later */
    PutEvent(buf, &on);
    PutEvent(buf, &off);
    if (StartTimer(1, 2000, 500, 0, 0, window, buf, 0, 1u << 1) != 1) {
        fprintf(stderr, "sim_test: StartTimer failed\n");
        return 1;
    }
    /* 1.2 s of song, a millisecond at a time, answering the flow control as
     * a host's window procedure does. */
    for (uint32_t ms = 0, seen = 0; ms < 1200; ++ms) {
        TimerSimAdvance(1);
        for (; seen < TimerSimMessageCount(); ++seen) {
            TimerSimMessage m;
            TimerSimMessageAt(seen, &m);
            if (m.message == WM_PERIOD) SetPending_WM_PERIOD(buf, 0);
            if (m.message == WM_TAKENEVENT) SetPending_WM_TAKENEVENT(buf, 0);
        }
    }
    StopTimer();

    /* The two notes, in order, at their song times: the song clock starts
     * with the timer, so tick 0 goes at the first tick (1 ms) and tick 96
     * at exactly 1000 ms. */
    TimerSimOutEvent sent[2];
    uint32_t n = 0;
    for (uint32_t i = 0; i < TimerSimOutEventCount(device); ++i) {
        TimerSimOutEvent e;
        if (TimerSimOutEventAt(device, i, &e) && e.kind == TIMER_SIM_OUT_SHORTMSG && n < 2) sent[n++] = e;
    }
    if (n != 2 || (sent[0].value & 0xFFFFFF) != 0x643C90 || (sent[1].value & 0xFFFFFF) != 0x003C80 ||
        sent[0].time != 1 || sent[1].time != 1000) {
        fprintf(stderr, "sim_test: the device did not get note-on at 1 ms, note-off at 1000 ms\n");
        failures++;
    }
    for (uint32_t i = 0; i < n; ++i)
        printf("  %06X at %u ms\n", (unsigned)(sent[i].value & 0xFFFFFF), sent[i].time);

    BeforeFreeDll();
    FreeCircularBuffer(buf);
    TimerSimUninstall();
    printf("sim_test: %s\n", failures ? "FAILED" : "ok");
    return failures != 0;
}
