// A custom output device that writes every message the engine sends it,
// at the time it was sent, to a Standard MIDI File.
//
// Time 0 is when the device was started; the file runs at 500000 us per
// quarter note and 5000 ticks per quarter note, so one tick is 0.1 ms.
// System messages (the engine's System Reset) have no place in a file and
// are left out.  What comes in goes to a spool file as it comes, so that
// a long play keeps a flat footprint; Finish writes the MIDI file from it.
#pragma once

#include <atomic>
#include <cstdio>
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

    size_t MessageCount() const { return count_; }
    size_t Dropped() const { return dropped_.load(); }
    const std::string& Path() const { return path_; }

private:
    struct Stamped {
        uint64_t ns;
        uint32_t message;
    };
    void Collect();
    // Spools what is older than the reordering window, or all.
    void Drain(bool all);
    bool WriteFile(std::string* error);

    std::string path_;
    uint64_t startNs_ = 0;
    MpscQueue<Stamped> queue_;
    std::vector<Stamped> pending_;  // within the reordering window
    uint64_t newestNs_ = 0;
    size_t count_ = 0;
    std::FILE* spool_ = nullptr;
    std::atomic<bool> running_{false};
    std::atomic<size_t> dropped_{0};
    std::thread thread_;
};

}  // namespace timerhost
