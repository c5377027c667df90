/*
 * Offers the engine a single output device whose procedures succeed without keeping any record,
 * passing short messages to one optional function. RegisterQuietDevice stores that function and
 * then fills the eight procedure slots.
 */
#include "support/quiet_device.h"

#include <atomic>

namespace testsupport {

namespace {

// Relaxed order is enough for the pointer itself, but it does not publish other data the function
// may read. Null means messages are dropped.
std::atomic<void (*)(DWORD)> gOnMessage{nullptr};

UINT TIMERAPI NumDevs() {
    return 1;
}
// Reports success without writing the caller's structure.
MMRESULT TIMERAPI Caps(UINT_PTR, MIDIOUTCAPSA*, UINT) {
    return MMSYSERR_NOERROR;
}
MMRESULT TIMERAPI Open(UINT_PTR* handle, UINT, DWORD_PTR, DWORD_PTR, DWORD) {
    *handle = kQuietDeviceHandle;
    return MMSYSERR_NOERROR;
}
MMRESULT TIMERAPI Close(UINT_PTR) {
    return MMSYSERR_NOERROR;
}
MMRESULT TIMERAPI Reset(UINT_PTR) {
    return MMSYSERR_NOERROR;
}
MMRESULT TIMERAPI ShortMsg(UINT_PTR, DWORD message) {
    if (auto* f = gOnMessage.load(std::memory_order_relaxed)) f(message);
    return MMSYSERR_NOERROR;
}
MMRESULT TIMERAPI GetVolume(UINT_PTR, DWORD* volume) {
    *volume = 0xFFFFFFFF;
    return MMSYSERR_NOERROR;
}
MMRESULT TIMERAPI SetVolume(UINT_PTR, DWORD) {
    return MMSYSERR_NOERROR;
}

}  // namespace

void RegisterQuietDevice(void (*onMessage)(DWORD message)) {
    // Stored before the procedures are registered, so the first message already finds it.
    gOnMessage.store(onMessage, std::memory_order_relaxed);
    RegisterCustomMidiOutGetNumDevsProc(&NumDevs);
    RegisterCustomMidiOutGetDevCapsAProc(&Caps);
    RegisterCustomMidiOutOpenProc(&Open);
    RegisterCustomMidiOutCloseProc(&Close);
    RegisterCustomMidiOutResetProc(&Reset);
    RegisterCustomMidiOutShortMsgProc(&ShortMsg);
    RegisterCustomMidiOutGetVolumeProc(&GetVolume);
    RegisterCustomMidiOutSetVolumeProc(&SetVolume);
}

}  // namespace testsupport
