// The embedded default output: FluidSynth as a custom output device.
//
// It plays what the engine sends in real time, on the audio device when
// FluidSynth can open one, else into a WAV file.  The engine's calls only
// stamp each message and queue it; the thread that renders applies the
// messages at the times they arrived, so the timing of the file matches the
// timing of the engine's sends to the 64-frame block.
#pragma once

#include <fluidsynth.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "custom_devices.h"
#include "mpsc_queue.h"

namespace timerhost {

class FluidOutput final : public OutputDevice {
public:
    // kOffline: into the WAV file, rendered only when RenderToNow says, on
    // the caller's thread.
    enum class Audio { kAuto, kDevice, kFile, kOffline };
    struct Options {
        std::string soundfont;  // empty: the first General MIDI sound font found
        Audio audio = Audio::kAuto;
        std::string wavPath = "timerhost.wav";
        double sampleRate = 44100;
        double gain = 0.6;
    };

    FluidOutput();
    ~FluidOutput() override;

    bool Start(const Options& options, std::string* error);
    // Stops; a WAV file gets `tailSeconds` more of sound (the release of the
    // last notes and the reverb) and is closed.
    void Finish(double tailSeconds);
    // Offline: the sound up to the device clock's now, with every message
    // sent until then.
    void RenderToNow();

    static constexpr const char* kName = "TIMER synth (FluidSynth)";
    std::string Name() const override { return kName; }
    uint16_t Technology() const override { return MOD_SYNTH; }
    uint32_t Open() override;
    void Reset() override;
    void Send(uint32_t message) noexcept override;
    // A whole system-exclusive message (0xF0 to 0xF7), applied at once:
    // for the setup before the first note.  False when the synthesizer
    // does not take it.
    bool SendSysex(const std::vector<uint8_t>& bytes);
    // The same, stamped now and applied in time order among the messages
    // the engine sends: for those that come during the play.
    void QueueSysex(const std::vector<uint8_t>& bytes);

    // A WAV file is kept only when the engine opened the device.
    bool ToFile() const { return wav_ != nullptr || wavDone_; }
    // The audio driver's name, or the WAV file's path.
    const std::string& Where() const { return where_; }
    double WavSeconds() const { return double(frames_) / sampleRate_; }

private:
    struct Stamped {
        uint64_t ns;
        uint32_t message;
    };
    struct StampedSysex {
        uint64_t ns;
        std::vector<uint8_t> bytes;
    };
    static int AudioCallback(void* data, int len, int nfx, float* fx[], int nout, float* out[]);
    bool OpenDriver(const std::string& only);
    void RenderLoop();
    void RenderUntil(uint64_t frame);
    void TakeQueued();
    void Apply(uint32_t message);
    // Applies the pending messages and queued system-exclusive ones stamped
    // before `cutNs`, in time order; with the lock on the latter held.
    void ApplyBefore(double cutNs);
    bool ApplySysex(const std::vector<uint8_t>& bytes);
    void ApplyGain();

    fluid_settings_t* settings_ = nullptr;
    fluid_synth_t* synth_ = nullptr;
    fluid_audio_driver_t* driver_ = nullptr;
    lockfree::MpscQueue<Stamped> queue_;
    std::deque<Stamped> pending_;  // the rendering thread's, in time order
    std::mutex sysexLock_;
    std::deque<StampedSysex> sysex_;  // queued, in time order
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> opened_{false};
    FILE* wav_ = nullptr;
    std::string wavPath_;
    bool wavDone_ = false;
    uint64_t frames_ = 0;
    uint64_t startNs_ = 0;
    double sampleRate_ = 44100;
    double gain_ = 0.6;
    uint32_t appliedVolume_ = 0xFFFFFFFFu;
    std::string where_;
};

// The sound font that would be used when none is named, or empty.
std::string DefaultSoundFont();

}  // namespace timerhost
