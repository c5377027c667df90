/*
 * Plays the engine's short messages through FluidSynth, on an audio device or into a WAV file.
 * Send and Reset only stamp and queue; the rendering side moves the queue into pending_ in time
 * order and applies it to the synthesizer. Start decides who renders: FluidSynth's audio callback,
 * the thread in RenderLoop, or the caller of RenderToNow. pending_ belongs to that renderer alone,
 * while sysex_ is shared with the host under sysexLock_. Finish stops the renderer before it
 * renders the rest itself and completes the WAV header.
 */
#include "fluid_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace timerhost {

namespace {

constexpr int kBlockFrames = 64;               // FluidSynth's own block: events take effect on its boundaries
constexpr double kLatencySeconds = 0.05;       // how far rendering stays behind the sends
constexpr uint32_t kResetMarker = 0x01000000;  // above every short message

void Silent(int, const char*, void*) {}

// Audio back ends print to stderr when they find no device; a probe is no
// error of ours.  Quiet while it lasts.
class QuietStderr {
public:
    // The redirection works on descriptor 2, so it also silences libraries that print without
    // going through FluidSynth's log.
    QuietStderr() {
        // Text buffered earlier must still reach the real stderr, so it is flushed before the
        // switch.
        std::fflush(stderr);
        saved_ = dup(2);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 2);
            close(null);
        }
        for (int level : {FLUID_ERR, FLUID_WARN, FLUID_INFO, FLUID_DBG})
            fluid_set_log_function(level, Silent, nullptr);
    }
    ~QuietStderr() {
        // What was buffered meanwhile goes to /dev/null before the old descriptor returns.
        std::fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, 2);
            close(saved_);
        }
        // Only errors and warnings get their log function back; information and debug messages
        // stay silent.
        for (int level : {FLUID_ERR, FLUID_WARN})
            fluid_set_log_function(level, fluid_default_log_function, nullptr);
    }

private:
    int saved_ = -1;
};

// Bytes are written lowest first whatever the host's byte order, as WAV needs: 0x1234 becomes 34
// 12.
void Put16(FILE* f, uint16_t v) {
    const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    std::fwrite(b, 1, 2, f);
}
void Put32(FILE* f, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    std::fwrite(b, 1, 4, f);
}

void WriteWavHeader(FILE* f, uint32_t rate, uint64_t frames) {
    const uint64_t bytes = frames * 4;
    // A frame is two 16-bit samples, 4 bytes. The size is capped so that 36 + data still fits 32
    // bits; 44100 frames give 176400 here and 176436 in the RIFF field.
    const uint32_t data = bytes > 0xFFFFFFF0u - 36 ? 0xFFFFFFF0u - 36 : uint32_t(bytes);
    std::fwrite("RIFF", 1, 4, f);
    Put32(f, 36 + data);
    std::fwrite("WAVEfmt ", 1, 8, f);
    Put32(f, 16);
    Put16(f, 1);  // PCM
    Put16(f, 2);  // stereo
    Put32(f, rate);
    Put32(f, rate * 4);
    Put16(f, 4);
    Put16(f, 16);
    std::fwrite("data", 1, 4, f);
    Put32(f, data);
}

}  // namespace

std::string DefaultSoundFont() {
    for (const char* path : {"/usr/share/sounds/sf2/TimGM6mb.sf2", "/usr/share/sounds/sf2/default-GM.sf2",
                             "/usr/share/sounds/sf2/FluidR3_GM.sf2", "/usr/share/soundfonts/default.sf2"}) {
        if (access(path, R_OK) == 0) return path;
    }
    return {};
}

FluidOutput::FluidOutput() : queue_(1 << 16) {}

// The order matters: Finish stops whatever still renders, then the synthesizer goes, then the
// settings it was made from. After an earlier Finish the call finds nothing left to do.
FluidOutput::~FluidOutput() {
    Finish(0);
    if (synth_) delete_fluid_synth(synth_);
    if (settings_) delete_fluid_settings(settings_);
}

// Tries FluidSynth's own default driver first, then the listed ones not yet tried, and keeps the
// first that opens. The last argument of setenv, 0, leaves a value the user has set.
bool FluidOutput::OpenDriver(const std::string& only) {
    // A JACK client must never start a server of its own.
    setenv("JACK_NO_START_SERVER", "1", 0);
    std::vector<std::string> drivers;
    if (!only.empty()) {
        drivers.push_back(only);
    } else {
        char* preferred = nullptr;
        if (fluid_settings_dupstr(settings_, "audio.driver", &preferred) == FLUID_OK && preferred) {
            drivers.push_back(preferred);
            fluid_free(preferred);
        }
        for (const char* d : {"pulseaudio", "alsa", "jack", "sdl2"})
            if (std::find(drivers.begin(), drivers.end(), d) == drivers.end()) drivers.push_back(d);
    }
    QuietStderr quiet;
    for (const std::string& d : drivers) {
        if (fluid_settings_setstr(settings_, "audio.driver", d.c_str()) != FLUID_OK) continue;
        // The callback can run from this call on, so the synthesizer and its sound font must be
        // ready before.
        driver_ = new_fluid_audio_driver2(settings_, &FluidOutput::AudioCallback, this);
        if (driver_) {
            where_ = "audio device (" + d + ")";
            return true;
        }
    }
    return false;
}

// kAuto tries an audio device and falls back to the WAV file, kDevice fails without a device, and
// kFile and kOffline go straight to the file. What was created before a failure stays in the
// members for the destructor to free.
bool FluidOutput::Start(const Options& options, std::string* error) {
    sampleRate_ = options.sampleRate;
    gain_ = options.gain;
    const std::string font = options.soundfont.empty() ? DefaultSoundFont() : options.soundfont;
    if (font.empty()) {
        *error = "no General MIDI sound font found (install timgm6mb-soundfont, or give --soundfont)";
        return false;
    }
    {
        QuietStderr quiet;
        settings_ = new_fluid_settings();
    }
    fluid_settings_setnum(settings_, "synth.sample-rate", sampleRate_);
    fluid_settings_setnum(settings_, "synth.gain", gain_);
    fluid_settings_setint(settings_, "audio.jack.autoconnect", 1);
    fluid_settings_setint(settings_, "synth.cpu-cores", 1);
    synth_ = new_fluid_synth(settings_);
    if (!synth_) {
        *error = "FluidSynth could not start";
        return false;
    }
    if (fluid_synth_sfload(synth_, font.c_str(), 1) == FLUID_FAILED) {
        *error = "cannot load the sound font " + font;
        return false;
    }
    startNs_ = MonotonicNs();
    const bool offline = options.audio == Audio::kOffline;
    if (options.audio != Audio::kFile && !offline && OpenDriver("")) return true;
    if (options.audio == Audio::kDevice) {
        *error = "FluidSynth found no audio device";
        return false;
    }
    wav_ = std::fopen(options.wavPath.c_str(), "wb");
    if (!wav_) {
        *error = options.wavPath + ": " + std::strerror(errno);
        return false;
    }
    // This header for 0 frames holds the place; Finish writes the real length over it.
    WriteWavHeader(wav_, uint32_t(sampleRate_), 0);
    where_ = wavPath_ = options.wavPath;
    // The clock starts again here, so time spent probing for audio devices does not become silence
    // at the start of the file.
    startNs_ = MonotonicNs();
    if (offline) return true;
    // Set before the thread starts, or RenderLoop could see false and end at once.
    running_.store(true);
    thread_ = std::thread([this] { RenderLoop(); });
    return true;
}

void FluidOutput::RenderToNow() {
    // Only the offline mode has a file and no thread; in the others another thread is already
    // using the synthesizer.
    if (!wav_ || thread_.joinable()) return;
    RenderUntil(uint64_t(double(MonotonicNs() - startNs_) * sampleRate_ / 1e9));
}

uint32_t FluidOutput::Open() {
    opened_.store(true);
    return MMSYSERR_NOERROR;
}

// Tick: yes.
void FluidOutput::Send(uint32_t message) noexcept {
    queue_.Push({MonotonicNs(), message});
}

bool FluidOutput::SendSysex(const std::vector<uint8_t>& bytes) {
    if (!synth_ || bytes.size() < 2) return false;
    return ApplySysex(bytes);
}

void FluidOutput::QueueSysex(const std::vector<uint8_t>& bytes) {
    if (!synth_ || bytes.size() < 2) return;
    // The stamp is taken before the lock, so a later stamp may already be queued; the search from
    // the back keeps the order.
    const uint64_t ns = MonotonicNs();
    std::lock_guard<std::mutex> lock(sysexLock_);
    auto at = sysex_.end();
    while (at != sysex_.begin() && std::prev(at)->ns > ns) --at;
    sysex_.insert(at, StampedSysex{ns, bytes});
}

bool FluidOutput::ApplySysex(const std::vector<uint8_t>& bytes) {
    // FluidSynth takes the message without its first and last byte.
    return fluid_synth_sysex(synth_, reinterpret_cast<const char*>(bytes.data() + 1), int(bytes.size() - 2),
                             nullptr, nullptr, nullptr, 0) == FLUID_OK;
}

// At the same time the engine's message goes first: it was sent before
// the host's.
void FluidOutput::ApplyBefore(double cutNs) {
    // Merges the two queues: with a message at 100, a system-exclusive one at 90 and a cut of 120,
    // the latter goes first. A stamp equal to the cut waits.
    for (;;) {
        const bool message = !pending_.empty() && double(pending_.front().ns) < cutNs;
        const bool sysex = !sysex_.empty() && double(sysex_.front().ns) < cutNs;
        if (message && (!sysex || pending_.front().ns <= sysex_.front().ns)) {
            Apply(pending_.front().message);
            pending_.pop_front();
        } else if (sysex) {
            ApplySysex(sysex_.front().bytes);
            sysex_.pop_front();
        } else {
            return;
        }
    }
}

// Tick: yes.
void FluidOutput::Reset() {
    // The reset travels through the queue like a message, so what was sent before it is applied
    // before it.
    queue_.Push({MonotonicNs(), kResetMarker});
}

void FluidOutput::TakeQueued() {
    Stamped s;
    // Equal stamps keep the order in which they left the queue, since the search passes only later
    // ones.
    while (queue_.Pop(&s)) {
        // Several threads send: keep the pending list in time order.
        auto at = pending_.end();
        while (at != pending_.begin() && std::prev(at)->ns > s.ns) --at;
        pending_.insert(at, s);
    }
}

void FluidOutput::ApplyGain() {
    const uint32_t volume = Volume();
    if (volume == appliedVolume_) return;
    appliedVolume_ = volume;
    // The volume holds two 16-bit levels and the synthesizer has one gain, so the louder counts:
    // 0x40008000 gives 32768 / 65535, about 0.5, and a gain of 0.6 becomes 0.3.
    const double level = double(std::max(volume & 0xFFFF, volume >> 16)) / 65535.0;
    fluid_synth_set_gain(synth_, float(gain_ * level));
}

void FluidOutput::Apply(uint32_t m) {
    if (m == kResetMarker) {
        // The sustain pedal (controller 64) is lifted first, or it would hold the notes that are
        // switched off next.
        for (int ch = 0; ch < 16; ++ch) {
            fluid_synth_cc(synth_, ch, 64, 0);
            fluid_synth_all_notes_off(synth_, ch);
        }
        return;
    }
    // The status is in the lowest byte: 0x00643C90 is a note on, channel 0, key 60, velocity 100.
    const int status = m & 0xFF, ch = status & 0x0F, d1 = (m >> 8) & 0x7F, d2 = (m >> 16) & 0x7F;
    switch (status & 0xF0) {
        case 0x80:
            fluid_synth_noteoff(synth_, ch, d1);
            break;
        case 0x90:
            // In MIDI a note on with velocity 0 means note off.
            if (d2 == 0) {
                fluid_synth_noteoff(synth_, ch, d1);
            } else {
                fluid_synth_noteon(synth_, ch, d1, d2);
            }
            break;
        case 0xA0:
            fluid_synth_key_pressure(synth_, ch, d1, d2);
            break;
        case 0xB0:
            fluid_synth_cc(synth_, ch, d1, d2);
            break;
        case 0xC0:
            fluid_synth_program_change(synth_, ch, d1);
            break;
        case 0xD0:
            fluid_synth_channel_pressure(synth_, ch, d1);
            break;
        case 0xE0:
            // Two 7-bit halves, low one first: 0 and 64 give 8192, the centre.
            fluid_synth_pitch_bend(synth_, ch, d1 | d2 << 7);
            break;
        default:
            if (status == 0xFF) fluid_synth_system_reset(synth_);
            break;
    }
}

int FluidOutput::AudioCallback(void* data, int len, int nfx, float* fx[], int nout, float* out[]) {
    FluidOutput* self = static_cast<FluidOutput*>(data);
    self->ApplyGain();
    self->TakeQueued();
    // The audio thread never waits: queued system-exclusive messages wait
    // for the next period if the host is queueing one.
    std::unique_lock<std::mutex> lock(self->sysexLock_, std::try_to_lock);
    if (lock.owns_lock()) {
        // The huge cut lets everything queued through: live, messages take effect in the period
        // that finds them.
        self->ApplyBefore(1e300);
    } else {
        // Without the lock sysex_ must not be touched, so only the short messages are applied.
        while (!self->pending_.empty()) {
            self->Apply(self->pending_.front().message);
            self->pending_.pop_front();
        }
    }
    if (nfx == 0) {
        // With no effect buffers given, reverb and chorus are mixed into the normal outputs; a
        // single output serves as both sides.
        float* mix[2] = {out[0], out[nout > 1 ? 1 : 0]};
        return fluid_synth_process(self->synth_, len, 2, mix, nout, out);
    }
    return fluid_synth_process(self->synth_, len, nfx, fx, nout, out);
}

void FluidOutput::RenderUntil(uint64_t frame) {
    int16_t block[kBlockFrames * 2];
    // At 44100 Hz a frame lasts about 22676 ns, so the half block in the cut is about 0.73 ms: the
    // first block takes messages stamped up to then.
    const double nsPerFrame = 1e9 / sampleRate_;
    // Only whole blocks are rendered; a request for frame 100 stops at 64, and the rest comes with
    // a later call.
    while (frames_ + kBlockFrames <= frame) {
        TakeQueued();
        ApplyGain();
        // A message belongs to the block whose start is nearest its time.
        const double cutNs = double(startNs_) + (double(frames_) + kBlockFrames / 2.0) * nsPerFrame;
        {
            std::lock_guard<std::mutex> lock(sysexLock_);
            ApplyBefore(cutNs);
        }
        // Both channels go into one array, left at offset 0 and right at 1, each with a step of 2.
        fluid_synth_write_s16(synth_, kBlockFrames, block, 0, 2, block, 1, 2);
        std::fwrite(block, sizeof block, 1, wav_);
        frames_ += kBlockFrames;
    }
}

void FluidOutput::RenderLoop() {
    const uint64_t latency = uint64_t(kLatencySeconds * sampleRate_);
    while (running_.load()) {
        const uint64_t elapsed = MonotonicNs() - startNs_;
        const uint64_t frame = uint64_t(double(elapsed) * sampleRate_ / 1e9);
        // At 44100 Hz the latency is 2205 frames. The comparison also keeps the unsigned
        // subtraction from wrapping in the first 50 ms.
        if (frame > latency) RenderUntil(frame - latency);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void FluidOutput::Finish(double tailSeconds) {
    if (driver_) {
        // No callback runs after this, so the synthesizer can be deleted later.
        delete_fluid_audio_driver(driver_);
        driver_ = nullptr;
    }
    if (!wav_) return;
    running_.store(false);
    // Once the thread has ended, this one may use pending_ and the synthesizer for the final
    // rendering.
    if (thread_.joinable()) thread_.join();
    if (!opened_.load()) {
        // Registered, but nothing was played on it: no file.
        std::fclose(wav_);
        wav_ = nullptr;
        std::remove(wavPath_.c_str());
        return;
    }
    // Everything has arrived: render up to now and the tail, at full speed.
    const uint64_t elapsed = MonotonicNs() - startNs_;
    RenderUntil(uint64_t((double(elapsed) / 1e9 + tailSeconds) * sampleRate_));
    std::fflush(wav_);
    std::fseek(wav_, 0, SEEK_SET);
    WriteWavHeader(wav_, uint32_t(sampleRate_), frames_);
    std::fclose(wav_);
    wav_ = nullptr;
    // Keeps ToFile true now that wav_ is null.
    wavDone_ = true;
}

}  // namespace timerhost
