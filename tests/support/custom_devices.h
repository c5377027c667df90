// Custom output devices for tests: the eight host procedures, registered
// with the engine, recording every call they receive.
//
// Each device has a number (0 .. count-1), an open result, a volume that
// GetVolume reads and SetVolume writes, and results for both volume calls.
// Every open hands out a fresh device handle; a call on a handle that was
// closed (or never opened) is counted as a violation, which is how tests see
// the engine using a device after closing it.  All of it is guarded by one
// mutex, so the procedures may be called from any thread; the logs are best
// read while nothing else runs.
#pragma once

#include <cstdint>
#include <vector>

#include "timer.h"

namespace testsupport {

enum class CustomOp { GetNumDevs, GetDevCaps, Open, Close, Reset, ShortMsg, GetVolume, SetVolume };

struct CustomCall {
    CustomOp op;
    int device;        // custom device number; -1 when the handle was unknown
    uintptr_t handle;  // device handle (0 for GetNumDevs, Open's new handle, or GetDevCaps's value)
    uint32_t value;    // message, volume, Open's flags; 0 otherwise
    uint32_t time;     // the sim clock at the call
};

class CustomDevices {
public:
    // Forget every setting and log, set the device count and register all
    // eight procedures.
    static void Install(uint32_t count);
    // Register all eight procedures again (after a test emptied some slots).
    static void RegisterAll();
    // Empty all eight procedure slots.
    static void UnregisterAll();

    static void SetCount(uint32_t count);
    static void SetOpenResult(uint32_t device, uint32_t result);
    // Result of SetVolume (non-zero: the device refuses the levels).
    static void SetSetVolumeResult(uint32_t device, uint32_t result);
    static void SetGetVolumeResult(uint32_t device, uint32_t result);
    static void SetVolume(uint32_t device, uint32_t volume);
    static uint32_t Volume(uint32_t device);

    // Every call, in order.
    static std::vector<CustomCall> Calls();
    static std::vector<CustomCall> CallsOf(CustomOp op);
    // The short messages that reached one device, in order.
    static std::vector<uint32_t> Messages(uint32_t device);
    static void ClearLog();
    // Off: calls are still checked and counted, but neither the call log
    // nor the per-device messages grow (for long stress runs).  On after
    // Install.
    static void SetLogging(bool on);

    static uint32_t OpenCount(uint32_t device);    // handles open on the device now
    static uintptr_t LastHandle(uint32_t device);  // handle of its latest open, 0 if none
    static uint32_t Violations();                  // calls on closed or unknown handles
    static uint64_t TotalMessages();               // short messages received, all devices

    // The procedures themselves, for tests that register a mix.
    static UINT TIMERAPI GetNumDevsProc();
    static MMRESULT TIMERAPI GetDevCapsProc(UINT_PTR deviceOrHandle, MIDIOUTCAPSA* caps, UINT capsSize);
    static MMRESULT TIMERAPI OpenProc(UINT_PTR* deviceHandle, UINT device, DWORD_PTR callback,
                                      DWORD_PTR instance, DWORD flags);
    static MMRESULT TIMERAPI CloseProc(UINT_PTR deviceHandle);
    static MMRESULT TIMERAPI ResetProc(UINT_PTR deviceHandle);
    static MMRESULT TIMERAPI ShortMsgProc(UINT_PTR deviceHandle, DWORD message);
    static MMRESULT TIMERAPI GetVolumeProc(UINT_PTR deviceHandle, DWORD* volume);
    static MMRESULT TIMERAPI SetVolumeProc(UINT_PTR deviceHandle, DWORD volume);
};

}  // namespace testsupport
