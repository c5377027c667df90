// The system layer of the posix MIDI devices (midi_system.cpp): which
// backend is in use, its device lists, the lock over opening and closing,
// and what the MIDI entry points share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/platform.h"
#include "platform/posix/backend.h"

namespace timer::posix::midi {

// Result codes beyond those of timer.h.
constexpr uint32_t kInvalFlag = 10;   // MMSYSERR_INVALFLAG
constexpr uint32_t kNotReady = 67;    // MIDIERR_NOTREADY: the port's queue is full
constexpr uint32_t kMomOpen = 0x3C7;  // output callback messages
constexpr uint32_t kMomClose = 0x3C8;
constexpr uint32_t kCallbackTypeMask = 0x00070000;
constexpr uint32_t kCallbackNull = 0;

// The backend in use, probing for one when there is none (a failed probe is
// repeated at most once a second).  Null when no MIDI system is available.
// Call with SystemLock() held.
Backend* CurrentBackend();

// The device lists of the backend in use, refreshed when out of date.  The
// returned lists stay valid while SystemLock() is held.
struct DeviceLists {
    std::vector<std::string> outputs, inputs;
};
const DeviceLists& Devices();

// Device counts without taking the lock when the cached lists are current.
uint32_t OutputDeviceCount() noexcept;
uint32_t InputDeviceCount() noexcept;

// Serialises opening, closing and listing; never held while waiting for an
// input callback, never taken by the backends' real-time threads.
class SystemLock {
public:
    SystemLock();
    ~SystemLock();
    SystemLock(const SystemLock&) = delete;
    SystemLock& operator=(const SystemLock&) = delete;
};

// Maps an exception in flight to a result code.  Call from a catch block.
uint32_t CurrentExceptionCode() noexcept;

// Copies a port name into a capabilities name field: at most 31 characters
// and a terminating NUL.
void CopyName(char (&dst)[MAXPNAMELEN], const std::string& name) noexcept;

// Hands a capabilities record to the caller: a smaller structure gets its
// leading part, as from the system.
template <class Caps>
uint32_t CopyCaps(const Caps& caps, Caps* out, uint32_t size) noexcept {
    const size_t n = std::min<size_t>(size, sizeof caps);
    std::copy_n(reinterpret_cast<const char*>(&caps), n, reinterpret_cast<char*>(out));
    return MMSYSERR_NOERROR;
}

}  // namespace timer::posix::midi
