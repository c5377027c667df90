// The input devices that StartRecord and StartEcho number, for hosts on
// systems that have no multimedia API to ask.  On Windows hosts ask the
// system directly, so nothing here is built there.
#include "engine/export.h"
#include "engine/platform.h"
#include "timer.h"

#if !defined(_WIN32)

using namespace timer;

TIMER_EXPORT UINT TIMERAPI MidiInGetNumDevs() noexcept {
    return os::MidiInGetNumDevs();
}

TIMER_EXPORT MMRESULT TIMERAPI MidiInGetDevCapsA(UINT_PTR device, MIDIINCAPSA* caps, UINT capsSize) noexcept {
    return os::MidiInGetDevCaps(device, caps, capsSize);
}

#endif
