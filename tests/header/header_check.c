/* The public headers as a host compiles them: this file is built as C89,
 * C99, C11 and C17 and (through header_check.cpp) as C++11 to C++20, with
 * -pedantic and warnings as errors.  Every command builder stands in a
 * static initializer, which C89 allows only for constant expressions. */
#include "timer.h"
#include "timer_sim.h"

extern const uint32_t header_check_words[];
const uint32_t header_check_words[] = {
    TimerCmdChannelFilter(1, 2, TIMER_FILTER_MUTE),
    TimerCmdTranspose(1, 2, -3),
    TimerCmdTransposeGlobal(-2),
    TimerCmdLeftLevel(1, 0x8000),
    TimerCmdRightLevel(1, 0x8000),
    TimerCmdVelocityPercent(1, 120),
    TimerCmdResetOutput(),
    TimerCmdTickRate(1000, 1),
    TimerCmdTicksPerWhole(1920, 0),
    TimerCmdTempo(500000),
    TimerCmdClickPort(0),
    TimerCmdClickChannel(9),
    TimerCmdAccentVelocity(120),
    TimerCmdBeatVelocity(90),
    TimerCmdAccentNote(76),
    TimerCmdBeatNote(77),
    TimerCmdCountIn(1),
    TimerCmdFlagsMask(TIMER_FLAG_ACCENT | TIMER_FLAG_BEAT_CLICKS),
    TimerCmdFlags(TIMER_FLAG_ACCENT),
    TimerCmdMeter(3, 3),
    TimerCmdLocate(960),
    TimerCmdThruRoute(1, 0),
    TimerCmdClearFilters(),
    TimerCmdReopenOutput(),
    TimerCmdEnableOutput(),
    TimerCmdDisableOutput(),
    TimerCmdMoveChannel(1, 2, 3, 4),
    TimerCmdTempoRatio(2, 1),
    TimerCmdInjectInput(0x403C90u),
    TIMER_CMD_REBASE_MARKER,
};
