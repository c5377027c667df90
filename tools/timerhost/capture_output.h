// A custom output device that writes every message the engine sends it,
// at the time it was sent, to a Standard MIDI File, one track per port:
// its own, and those of the host's other devices that it taps (see
// TappedDevice), which thus keep everything, clicks and silencing too.
//
// Time 0 is when the device was started; the file runs at 500000 us per
// quarter note and 5000 ticks per quarter note, so one tick is 0.1 ms.
// System messages (the engine's System Reset) have no place in a file and
// are left out.  What comes in goes to a spool file as it comes, so that
// a long play keeps a flat footprint; Finish writes the MIDI file from it.
// The system-exclusive messages that the host sends past the engine are
// kept apart (they are few) and go on their port's track as F0 events.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "custom_devices.h"
#include "mpsc_queue.h"

namespace timerhost {

class CaptureOutput final : public OutputDevice {
public:
    CaptureOutput();
    ~CaptureOutput() override;

    // Starts the clock and the thread that collects; the file is checked
    // for writing now, so that a bad path fails before anything plays.
    bool Start(const std::string& path, std::string* error);
    // Writes the file.  Safe to call once the engine no longer sends.
    bool Finish(std::string* error);

    std::string Name() const override;
    void Send(uint32_t message) noexcept override;

    // The port slots whose messages get a track: the device's own first,
    // before the play.
    void AddPort(uint8_t slot, const std::string& name);
    // A message that went out on another port.  Tick: yes.
    void Tap(uint8_t slot, uint32_t message) noexcept;
    // A whole system-exclusive message (0xF0 to 0xF7) that went out on a
    // port now, kept if the port has a track (AddPort before).  Not on the
    // tick: it allocates.
    void TapSysex(uint8_t slot, const std::vector<uint8_t>& bytes);

    // Channel and system messages got, and system-exclusive ones kept.
    size_t MessageCount() const { return count_ + SysexCount(); }
    size_t SysexCount() const;
    size_t Dropped() const { return dropped_.load(); }
    const std::string& Path() const { return path_; }

private:
    struct Stamped {
        uint64_t ns;
        uint32_t message;
        uint8_t slot;
    };
    struct StampedSysex {
        uint64_t ns;
        uint8_t slot;
        std::vector<uint8_t> bytes;
    };
    struct Port {
        uint8_t slot;
        std::string name;
    };
    void Collect();
    // Spools what is older than the reordering window, or all.
    void Drain(bool all);
    bool WriteFile(std::string* error);

    std::string path_;
    uint64_t startNs_ = 0;
    lockfree::MpscQueue<Stamped> queue_;
    std::vector<Stamped> pending_;  // within the reordering window
    uint64_t newestNs_ = 0;
    size_t count_ = 0;
    std::FILE* spool_ = nullptr;
    mutable std::mutex sysexLock_;
    std::vector<StampedSysex> sysex_;  // in the order they came
    std::vector<Port> ports_;
    uint8_t ownSlot_ = 0;
    std::atomic<bool> running_{false};
    std::atomic<size_t> dropped_{0};
    std::thread thread_;
};

// Another of the host's devices with the capture listening: what the
// engine sends it goes to it and to the capture's track of its port.
class TappedDevice final : public OutputDevice {
public:
    TappedDevice(OutputDevice* inner, CaptureOutput* capture, uint8_t slot)
        : inner_(inner), capture_(capture), slot_(slot) {}
    std::string Name() const override { return inner_->Name(); }
    uint16_t Technology() const override { return inner_->Technology(); }
    uint32_t Open() override { return inner_->Open(); }
    void Close() override { inner_->Close(); }
    void Reset() override { inner_->Reset(); }
    // Tick: yes.
    void Send(uint32_t message) noexcept override {
        inner_->Send(message);
        capture_->Tap(slot_, message);
    }
    void SetVolume(uint32_t volume) noexcept override {
        OutputDevice::SetVolume(volume);
        inner_->SetVolume(volume);
    }

private:
    OutputDevice* inner_;
    CaptureOutput* capture_;
    uint8_t slot_;
};

}  // namespace timerhost
