// Internal interface of the posix MIDI devices.
//
// Two backends sit behind the functions of posix_midi.h: JACK (on libjack,
// loaded at run time) while a JACK server runs, else the ALSA sequencer
// through RtMidi.  Whichever is in use, the same tables of open outputs and
// inputs are used:
//
//  - Every send is put into the queue of the output's port (lock-free, many
//    producers) with the time it was made; the backend's own thread (the
//    JACK process cycle, or the ALSA sender thread) writes it out.  Senders
//    therefore never block and never call into the MIDI system.
//  - Every received short message is put, with the time it arrived, into
//    one input queue; one dispatcher thread of ours calls the device's
//    callback.  The JACK process thread never runs engine code.
#pragma once

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform.h"

namespace timer::posix::midi {

// Result codes beyond those of timer.h.
constexpr uint32_t kInvalFlag = 10;   // MMSYSERR_INVALFLAG
constexpr uint32_t kNotReady = 67;    // MIDIERR_NOTREADY: the port's queue is full
constexpr uint32_t kMomOpen = 0x3C7;  // output callback messages
constexpr uint32_t kMomClose = 0x3C8;
constexpr uint32_t kCallbackTypeMask = 0x00070000;
constexpr uint32_t kCallbackNull = 0;

// Name of our client and of the mapper port in the patchbay.
inline constexpr const char* kClientName = "TIMER";
inline constexpr const char* kMapperPortName = "TIMER";

constexpr size_t kMaxOutputs = 128;  // open output handles at once
constexpr size_t kMaxInputs = 64;    // open input handles at once
constexpr size_t kOutQueueSize = 4096;
constexpr size_t kInQueueSize = 16384;

// ---- A bounded queue for many producers and one consumer -----------------
// Each cell carries a sequence number that tells producers and the consumer
// whose turn it is, so neither side needs a lock.
template <typename T>
class MpscQueue {
public:
    explicit MpscQueue(size_t capacityPow2) : mask_(capacityPow2 - 1), cells_(new Cell[capacityPow2]) {
        for (size_t i = 0; i < capacityPow2; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
    }

    // False when full.  Tick: yes.
    bool Push(const T& value) noexcept {
        size_t pos = tail_.load(std::memory_order_relaxed);
        for (;;) {
            Cell& c = cells_[pos & mask_];
            const size_t seq = c.seq.load(std::memory_order_acquire);
            const intptr_t diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos);
            if (diff == 0) {
                if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    c.value = value;
                    c.seq.store(pos + 1, std::memory_order_release);
                    return true;
                }
            } else if (diff < 0) {
                return false;
            } else {
                pos = tail_.load(std::memory_order_relaxed);
            }
        }
    }

    // Consumer only: the oldest value, or null when none is ready.
    const T* Front() noexcept {
        const size_t pos = head_.load(std::memory_order_relaxed);
        Cell& c = cells_[pos & mask_];
        if (c.seq.load(std::memory_order_acquire) != pos + 1) return nullptr;
        return &c.value;
    }
    // Consumer only, after Front gave a value.
    void Pop() noexcept {
        const size_t pos = head_.load(std::memory_order_relaxed);
        cells_[pos & mask_].seq.store(pos + mask_ + 1, std::memory_order_release);
        head_.store(pos + 1, std::memory_order_release);
    }
    // Any thread: everything pushed so far has been taken.
    bool Drained() const noexcept {
        return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire);
    }

private:
    struct Cell {
        std::atomic<size_t> seq;
        T value;
    };
    const size_t mask_;
    std::unique_ptr<Cell[]> cells_;
    alignas(64) std::atomic<size_t> tail_{0};
    alignas(64) std::atomic<size_t> head_{0};
};

// ---- Ports shared by the handles and the backends ------------------------

// One send waiting for the backend: the packed message and when it was made
// (microseconds on the backend's clock).
struct OutEvent {
    uint32_t message;
    uint64_t timeUs;
};

// Where an output's sends go: the mapper port, or a port of its own that is
// connected to the device.  A port is fed by the backend's thread while
// `jack` or `alsa` is set.
struct OutPort {
    std::unique_ptr<MpscQueue<OutEvent>> queue;  // made on first use, then kept
    std::atomic<void*> jack{nullptr};            // jack_port_t*
    std::atomic<void*> alsa{nullptr};            // RtMidiOut*
};

// One received short message on its way to the dispatcher: the handle value
// it came for, the packed message, when it arrived (backend clock, us).
struct InEvent {
    uint32_t handle;
    uint32_t message;
    uint64_t timeUs;
};

// A port that receives for one open input.  `handle` is the handle value
// while the input is started, else 0; the producer tags each event with it.
struct InPort {
    std::atomic<void*> jack{nullptr};  // jack_port_t*, read by the JACK cycle while set
    std::atomic<uint32_t> handle{0};
};

OutPort& DevicePort(size_t slot) noexcept;  // slot < kMaxOutputs
InPort& InputPort(size_t slot) noexcept;    // slot < kMaxInputs

// Producers of input (the JACK cycle, RtMidi's ALSA input threads).  Push
// drops the event when the queue is full; Wake after a batch.  Tick: yes.
bool PushInput(const InEvent& e) noexcept;
void WakeDispatcher() noexcept;
// Joins the dispatcher thread (library unload, after the backends stopped).
void StopDispatcher() noexcept;

// ---- Message helpers -------------------------------------------------------

// Bytes of the short message whose status byte is given (1, 2 or 3); 0 for
// a byte that starts no short message (a data byte, 0xF0 and 0xF7).
constexpr uint32_t ShortMessageLength(uint32_t status) noexcept {
    status &= 0xFF;
    if (status < 0x80) return 0;
    if (status < 0xF0) return (status & 0xE0) == 0xC0 ? 2 : 3;  // 0xCn, 0xDn take one data byte
    switch (status) {
        case 0xF1:
        case 0xF3:
            return 2;
        case 0xF2:
            return 3;
        case 0xF0:
        case 0xF7:
            return 0;
        default:
            return 1;  // 0xF4-0xF6, real-time 0xF8-0xFF
    }
}

// Packs received bytes as the platform delivers them (status | d1 << 8 |
// d2 << 16); false for what is no complete short message (system-exclusive,
// a stray data byte, a wrong length).
inline bool PackShortMessage(const unsigned char* bytes, size_t size, uint32_t* packed) noexcept {
    if (size == 0) return false;
    const uint32_t n = ShortMessageLength(bytes[0]);
    if (n == 0 || n != size) return false;
    uint32_t m = bytes[0];
    if (n > 1) m |= uint32_t(bytes[1] & 0x7F) << 8;
    if (n > 2) m |= uint32_t(bytes[2] & 0x7F) << 16;
    *packed = m;
    return true;
}

// Sounding notes of one output handle: bit (channel * 128 + note).  Any
// thread may note and release; Take hands back and clears one channel's.
class NoteSet {
public:
    // Tick: yes.
    void On(uint32_t channel, uint32_t note) noexcept {
        const uint32_t i = (channel & 15) * 128 + (note & 127);
        words_[i / 64].fetch_or(uint64_t{1} << (i % 64), std::memory_order_relaxed);
    }
    // Tick: yes.
    void Off(uint32_t channel, uint32_t note) noexcept {
        const uint32_t i = (channel & 15) * 128 + (note & 127);
        words_[i / 64].fetch_and(~(uint64_t{1} << (i % 64)), std::memory_order_relaxed);
    }
    // Word w (0 or 1) of the channel's 128 notes, cleared.  Tick: yes.
    uint64_t Take(uint32_t channel, uint32_t w) noexcept {
        return words_[(channel & 15) * 2 + (w & 1)].exchange(0, std::memory_order_relaxed);
    }
    void Clear() noexcept {
        for (auto& w : words_) w.store(0, std::memory_order_relaxed);
    }

private:
    std::atomic<uint64_t> words_[32] = {};
};

// Follows one packed message into the note set.  Tick: yes.
inline void TrackNote(NoteSet& notes, uint32_t message) noexcept {
    const uint32_t kind = message & 0xF0, ch = message & 0x0F;
    const uint32_t note = (message >> 8) & 0x7F, velocity = (message >> 16) & 0x7F;
    if (kind == 0x90 && velocity != 0) notes.On(ch, note);
    if (kind == 0x80 || (kind == 0x90 && velocity == 0)) notes.Off(ch, note);
}

// Calls emit(message) for everything that silences the device: on every
// channel sustain off, a note-off for each tracked note, All Sound Off and
// All Notes Off.  The tracked notes are cleared.  Tick: yes.
template <typename Emit>
void EmitSilence(NoteSet& notes, Emit&& emit) noexcept {
    for (uint32_t ch = 0; ch < 16; ++ch) {
        emit(0xB0 | ch | (64u << 8));  // sustain pedal off
        for (uint32_t w = 0; w < 2; ++w) {
            uint64_t bits = notes.Take(ch, w);
            while (bits) {
                const uint32_t note = w * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
                bits &= bits - 1;
                emit(0x80 | ch | (note << 8) | (64u << 16));
            }
        }
        emit(0xB0 | ch | (120u << 8));  // All Sound Off
        emit(0xB0 | ch | (123u << 8));  // All Notes Off
    }
}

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

// Microseconds on a monotonic clock.  Tick: yes.
inline uint64_t ClockUs(clockid_t clock) noexcept {
    timespec ts;
    clock_gettime(clock, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000u + uint64_t(ts.tv_nsec) / 1000u;
}

// ---- Backends --------------------------------------------------------------

enum class Api : uint8_t { kNone, kJack, kAlsa };

// One MIDI system in use.  Created by the system layer, never destroyed
// while the library is loaded (handles keep pointing at it after it died).
// Open*, Close* and List are called with the system lock held.
class Backend {
public:
    virtual ~Backend() = default;
    virtual Api api() const noexcept = 0;
    // False once the MIDI system went away (the JACK server stopped).
    virtual bool Alive() const noexcept = 0;
    // Full names of the ports of other clients: those that take MIDI (our
    // output devices) and those that give it (our input devices), each list
    // sorted.  False when the system cannot be asked.
    virtual bool List(std::vector<std::string>* outputs, std::vector<std::string>* inputs) = 0;
    // Changes whenever a port may have appeared, gone or been renamed; lists
    // made under an unchanged value are current.  0 = no such notice (the
    // lists are then refreshed by age).
    virtual uint64_t ListGeneration() const noexcept = 0;
    // The library's own virtual output port, or null.
    virtual OutPort* Mapper() noexcept = 0;
    // A port of ours for the output in `slot`, connected to the device.
    // Result code; on 0 the port is fed.
    virtual uint32_t OpenOutput(OutPort& port, size_t slot, const std::string& target) = 0;
    // Writes out what is queued (bounded wait), then disconnects and frees.
    virtual void CloseOutput(OutPort& port) noexcept = 0;
    virtual uint32_t OpenInput(InPort& port, size_t slot, const std::string& source) = 0;
    // After this returns the backend pushes nothing more for the port.
    virtual void CloseInput(InPort& port) noexcept = 0;
    // The clock of OutEvent and InEvent times.  Tick: yes.
    virtual uint64_t NowUs() const noexcept = 0;
    // A send was queued: wake whoever writes it out.  Tick: yes.
    virtual void Kick() noexcept = 0;
    // Stops every thread and closes the connection (library unload).
    virtual void Shutdown() noexcept = 0;
};

// Null when that system is not available now.
std::unique_ptr<Backend> OpenJackBackend();
std::unique_ptr<Backend> OpenAlsaBackend();

// ---- The system layer (midi_system.cpp) ------------------------------------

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

// ---- The mapper (midi_mapper.cpp) ------------------------------------------

// Device id -1 as a 32-bit or a pointer-wide value.
constexpr bool IsMapperValue(uintptr_t v) noexcept {
    return v == uintptr_t{0xFFFFFFFFu} || v == ~uintptr_t{0};
}
// The backend and port behind the mapper; MMSYSERR_NODRIVER when no MIDI
// system runs.  Call with SystemLock() held.
uint32_t FindMapper(Backend** backend, OutPort** port);
// Capabilities of an output: the mapper or a device port of that name.
void DescribeOutput(MIDIOUTCAPSA* caps, const std::string& name, bool mapper) noexcept;

}  // namespace timer::posix::midi
