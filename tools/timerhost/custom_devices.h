// The host's own output devices, made known to the engine through the
// eight custom-output procedures.  They come first in the engine's device
// numbering: custom device i is device number i and port slot i + 1.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "timer.h"

namespace timerhost {

class OutputDevice {
public:
    virtual ~OutputDevice() = default;
    virtual std::string Name() const = 0;
    virtual uint16_t Technology() const { return MOD_MIDIPORT; }
    // Open, close and reset come from whichever thread the engine runs the
    // port set on; they must not wait long.
    virtual uint32_t Open() { return MMSYSERR_NOERROR; }
    virtual void Close() {}
    virtual void Reset() {}
    // A packed short message.  Any thread, also concurrently.  Tick: yes.
    virtual void Send(uint32_t message) noexcept = 0;
    // The engine's volume word: left level low, right level high.
    virtual void SetVolume(uint32_t volume) noexcept { volume_.store(volume, std::memory_order_relaxed); }
    uint32_t Volume() const noexcept { return volume_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> volume_{0xFFFFFFFFu};
};

// A device that is only listed (timerhost devices): it has a name and
// drops what it gets.
class ListedDevice final : public OutputDevice {
public:
    ListedDevice(std::string name, uint16_t technology) : name_(std::move(name)), technology_(technology) {}
    std::string Name() const override { return name_; }
    uint16_t Technology() const override { return technology_; }
    void Send(uint32_t) noexcept override {}

private:
    std::string name_;
    uint16_t technology_;
};

// Registers the eight procedures for these devices (at most 8; they must
// outlive the engine's use of them, that is, BeforeFreeDll).
void RegisterCustomDevices(const std::vector<OutputDevice*>& devices);

// Every device that registration made known, for listing.
const std::vector<OutputDevice*>& CustomDevices();

// Nanoseconds on the clock that the output devices stamp messages with:
// the monotonic clock, or the one that SetDeviceClock puts in its place.
// Tick: yes.
uint64_t MonotonicNs() noexcept;
// An offline render stamps with the engine's simulated clock; null goes
// back to the monotonic clock.  Set it while no device sends.
void SetDeviceClock(uint64_t (*clock)() noexcept);

}  // namespace timerhost
