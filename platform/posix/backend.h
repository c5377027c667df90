// What the posix MIDI devices share with the MIDI systems behind them.
//
// Two backends sit behind the MIDI entry points of internal.h: JACK (on
// libjack, loaded at run time, jack/) while a JACK server runs, else the
// ALSA sequencer through RtMidi (alsa/).  Whichever is in use, the same
// tables of ports are used:
//
//  - Every send is put into the queue of the output's port (lock-free, many
//    producers) with the time it was made; the backend's own thread (the
//    JACK process cycle, or the ALSA sender thread) writes it out.  Senders
//    therefore never block and never call into the MIDI system.
//  - Every received short message is put, with the time it arrived, into
//    one input queue; one dispatcher thread of ours (midi_in.cpp) calls the
//    device's callback.  The JACK process thread never runs engine code.
#pragma once

#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform.h"
#include "lockfree/mpsc_queue.h"

namespace timer::posix::midi {

// Name of our client and of the mapper port in the patchbay.
inline constexpr const char* kClientName = "TIMER";
inline constexpr const char* kMapperPortName = "TIMER";

constexpr size_t kMaxOutputs = 128;  // open output handles at once
constexpr size_t kMaxInputs = 64;    // open input handles at once
constexpr size_t kOutQueueSize = 4096;
constexpr size_t kInQueueSize = 16384;

// ---- Ports shared by the handles and the backends ------------------------

// One send waiting for the backend: the packed message and its stamp, the
// time it stands for (microseconds on the backend's clock): when it was
// made, the millisecond it fell due in on the timer's tick, or, for an echo
// made in an input callback, when the input arrived.  JACK also carries the
// input's frame (`atFrame`), so that an echo keeps the input's frame offset
// exactly.  The backend writes every send a fixed latency after its stamp.
// A system-exclusive message's bytes, copied by the sender; whoever writes
// it out hands it to RetireSysex, and a later sender frees it, so that the
// backend's thread never frees memory.
struct SysexBlock {
    SysexBlock* next;
    uint32_t length;
    const uint8_t* bytes() const noexcept { return reinterpret_cast<const uint8_t*>(this + 1); }
    uint8_t* bytes() noexcept { return reinterpret_cast<uint8_t*>(this + 1); }
};
// Lock-free, never waits.  Tick: yes.
void RetireSysex(SysexBlock* block) noexcept;

// `sysex` set: the event is that whole message, `message` unused.
struct OutEvent {
    uint32_t message;
    uint64_t timeUs;
    uint32_t frame = 0;
    bool atFrame = false;
    SysexBlock* sysex = nullptr;
};

using OutQueue = lockfree::MpscQueue<OutEvent>;
// Empties a queue nobody reads or writes any more.
void DiscardQueued(OutQueue& queue) noexcept;

// Where an output's sends go: the mapper port, or a port of its own that is
// connected to the device.  A port is fed by the backend's thread while
// `jack` or `alsa` is set.
struct OutPort {
    std::unique_ptr<OutQueue> queue;   // made on first use, then kept
    std::atomic<void*> jack{nullptr};  // jack_port_t*
    std::atomic<void*> alsa{nullptr};  // RtMidiOut*
};

// One received short message on its way to the dispatcher: the handle value
// it came for, the packed message, when it arrived (backend clock, us) and,
// on JACK, the frame it arrived at.
struct InEvent {
    uint32_t handle;
    uint32_t message;
    uint64_t timeUs;
    uint32_t frame = 0;
    bool atFrame = false;
};

// The arrival of the input message whose callback runs on the calling
// thread (the dispatcher's), or null: sends made inside the callback are
// stamped with it.  Tick: yes.
class Backend;
struct Arrival {
    const Backend* backend;
    uint64_t timeUs;
    uint32_t frame;
    bool atFrame;
};
const Arrival* CurrentArrival() noexcept;

// A port that receives for one open input.  `handle` is the handle value
// while the input is started, else 0; the producer tags each event with it.
struct InPort {
    std::atomic<void*> jack{nullptr};  // jack_port_t*, read by the JACK cycle while set
    std::atomic<uint32_t> handle{0};
};

OutPort& DevicePort(size_t slot) noexcept;  // slot < kMaxOutputs (midi_out.cpp)
InPort& InputPort(size_t slot) noexcept;    // slot < kMaxInputs (midi_in.cpp)

// Producers of input (the JACK cycle, RtMidi's ALSA input threads).  Push
// drops the event when the queue is full; Wake after a batch.  Tick: yes.
bool PushInput(const InEvent& e) noexcept;
void WakeDispatcher() noexcept;
// Joins the dispatcher thread (library unload, after the backends stopped).
void StopDispatcher() noexcept;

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

}  // namespace timer::posix::midi
