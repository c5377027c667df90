// System MIDI inputs and the dispatcher thread that calls their callbacks.
//
// The backends stamp each received short message and queue it; one thread
// of ours (started with the first input) takes them in order and calls the
// device's callback with MIM_DATA, the packed message and the milliseconds
// since midiInStart.  MIM_OPEN and MIM_CLOSE are delivered on the thread
// that opens or closes, before midiInOpen and midiInClose return.
//
// midiInStop, midiInReset and midiInClose return only when no callback of
// that device runs any more; called from inside a callback they do not
// wait for it (the caller is that callback).
#include <pthread.h>
#include <semaphore.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/posix/midi_internal.h"
#include "platform/posix/posix_midi.h"

namespace timer::posix {

using namespace midi;

namespace {

constexpr uint32_t kInTag = 0xB0000000u;
constexpr uint32_t kGenerationMask = 0xFFFFF;
constexpr uint32_t kFree = 0, kOpen = 1, kClosing = 2;

struct InHandle {
    std::atomic<uint32_t> state{0};  // generation << 2 | phase
    std::atomic<bool> started{false};
    std::atomic<uint64_t> startUs{0};
    Backend* backend = nullptr;
    MidiInCallback callback = nullptr;
    uintptr_t instance = 0;
};

InHandle* Handles() noexcept {
    static InHandle* handles = new InHandle[kMaxInputs];  // never freed, as the ports
    return handles;
}

uint32_t Generation(uint32_t state) noexcept {
    return (state >> 2) & kGenerationMask;
}

bool Decode(uintptr_t value, size_t* slot, uint32_t* openState) noexcept {
    if ((value & ~uintptr_t{0x0FFFFFFF}) != kInTag) return false;
    const size_t s = value & 0xFF;
    if (s >= kMaxInputs) return false;
    *slot = s;
    *openState = ((static_cast<uint32_t>(value >> 8) & kGenerationMask) << 2) | kOpen;
    return true;
}

thread_local bool tOnDispatcher = false;

class Dispatcher {
public:
    Dispatcher() : queue_(kInQueueSize) { sem_init(&wake_, 0, 0); }

    // Starts the thread once.  Call with the system lock held.
    void EnsureRunning() {
        if (thread_.joinable()) return;
        quit_.store(false);
        thread_ = std::thread([this] { Loop(); });
    }

    void Stop() noexcept {
        if (!thread_.joinable()) return;
        quit_.store(true);
        sem_post(&wake_);
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }

    // Tick: yes.
    bool Push(const InEvent& e) noexcept { return queue_.Push(e); }
    void Wake() noexcept { sem_post(&wake_); }

    // Returns once no callback of the input in `slot` runs (unless this is
    // the dispatcher thread itself).  The caller has already made the input
    // stop delivering.
    void WaitIdle(size_t slot) noexcept {
        if (tOnDispatcher) return;
        while (delivering_.load(std::memory_order_seq_cst) == static_cast<int>(slot)) {
            const timespec ts{0, 50'000};
            nanosleep(&ts, nullptr);
        }
    }

private:
    void Loop() noexcept {
        tOnDispatcher = true;
        while (!quit_.load(std::memory_order_acquire)) {
            while (sem_wait(&wake_) != 0 && errno == EINTR) {
            }
            while (const InEvent* e = queue_.Front()) {
                const InEvent ev = *e;
                queue_.Pop();
                Deliver(ev);
            }
        }
    }

    void Deliver(const InEvent& ev) noexcept {
        size_t slot;
        uint32_t open;
        if (!Decode(ev.handle, &slot, &open)) return;
        InHandle& h = Handles()[slot];
        delivering_.store(static_cast<int>(slot), std::memory_order_seq_cst);
        if (h.state.load(std::memory_order_seq_cst) == open && h.started.load(std::memory_order_seq_cst) &&
            h.callback) {
            const uint64_t start = h.startUs.load(std::memory_order_acquire);
            // A message of the cycle in which the input started may carry a
            // time just before the start.
            const uint64_t ms = ev.timeUs > start ? (ev.timeUs - start) / 1000 : 0;
            h.callback(reinterpret_cast<HMIDIIN>(uintptr_t{ev.handle}), MIM_DATA, h.instance, ev.message,
                       static_cast<uint32_t>(ms));
        }
        delivering_.store(-1, std::memory_order_release);
    }

    MpscQueue<InEvent> queue_;
    sem_t wake_;
    std::thread thread_;
    std::atomic<bool> quit_{false};
    std::atomic<int> delivering_{-1};  // slot whose callback runs now, -1 for none
};

Dispatcher& TheDispatcher() {
    // Never freed: the backends may push into it until they are shut down.
    static Dispatcher* d = new Dispatcher;
    return *d;
}

// The open input of that value, or null.
InHandle* Find(uintptr_t value, size_t* slot) noexcept {
    uint32_t open;
    if (!Decode(value, slot, &open)) return nullptr;
    InHandle& h = Handles()[*slot];
    return h.state.load(std::memory_order_acquire) == open ? &h : nullptr;
}

// No more callbacks with data from this input once it returns.
void Halt(InHandle& h, size_t slot) noexcept {
    InputPort(slot).handle.store(0, std::memory_order_seq_cst);
    h.started.store(false, std::memory_order_seq_cst);
    TheDispatcher().WaitIdle(slot);
}

}  // namespace

namespace midi {

InPort& InputPort(size_t slot) noexcept {
    static InPort* ports = new InPort[kMaxInputs];  // never freed: the JACK cycle reads them
    return ports[slot];
}

bool PushInput(const InEvent& e) noexcept {
    return TheDispatcher().Push(e);
}
void WakeDispatcher() noexcept {
    TheDispatcher().Wake();
}
void StopDispatcher() noexcept {
    TheDispatcher().Stop();
}

}  // namespace midi

uint32_t MidiInGetNumDevs() noexcept {
    return InputDeviceCount();
}

// Named by the source port's full name, as outputs are by theirs.
uint32_t MidiInGetDevCaps(uintptr_t id, MIDIINCAPSA* caps, uint32_t capsSize) noexcept {
    if (!caps) return MMSYSERR_INVALPARAM;
    try {
        MIDIINCAPSA c{};
        c.wMid = 0xFFFF;  // MM_UNMAPPED: no manufacturer
        c.wPid = 0xFFFF;  // MM_PID_UNMAPPED
        c.vDriverVersion = 0x0100;
        {
            SystemLock guard;
            const DeviceLists& lists = Devices();
            if (id >= lists.inputs.size()) return MMSYSERR_BADDEVICEID;
            CopyName(c.szPname, lists.inputs[id]);
        }
        return CopyCaps(c, caps, capsSize);
    } catch (...) {
        return CurrentExceptionCode();
    }
}

uint32_t MidiInOpen(uintptr_t* handle, uint32_t id, MidiInCallback cb, uintptr_t instance,
                    uint32_t flags) noexcept {
    if (!handle) return MMSYSERR_INVALPARAM;
    *handle = 0;
    const uint32_t type = flags & kCallbackTypeMask;
    if (type != kCallbackNull && type != CALLBACK_FUNCTION) return kInvalFlag;
    uintptr_t value = 0;
    InHandle* opened = nullptr;
    try {
        SystemLock guard;
        const DeviceLists& lists = Devices();
        if (id >= lists.inputs.size()) return MMSYSERR_BADDEVICEID;
        Backend* b = CurrentBackend();
        InHandle* all = Handles();
        size_t slot = 0;
        while (slot < kMaxInputs && (all[slot].state.load() & 3) != kFree) ++slot;
        if (slot == kMaxInputs) return MMSYSERR_NOMEM;
        TheDispatcher().EnsureRunning();
        if (const uint32_t r = b->OpenInput(InputPort(slot), slot, lists.inputs[id])) return r;
        InHandle& h = all[slot];
        h.backend = b;
        h.callback = type == CALLBACK_FUNCTION ? cb : nullptr;
        h.instance = instance;
        h.started.store(false);
        const uint32_t generation = (Generation(h.state.load()) + 1) & kGenerationMask;
        value = kInTag | (generation << 8) | static_cast<uint32_t>(slot);
        h.state.store((generation << 2) | kOpen, std::memory_order_release);
        opened = &h;
    } catch (...) {
        return CurrentExceptionCode();
    }
    *handle = value;
    if (opened->callback) opened->callback(reinterpret_cast<HMIDIIN>(value), MIM_OPEN, instance, 0, 0);
    return MMSYSERR_NOERROR;
}

uint32_t MidiInStart(uintptr_t handle) noexcept {
    size_t slot;
    InHandle* h = Find(handle, &slot);
    if (!h) return MMSYSERR_INVALHANDLE;
    if (!h->backend->Alive()) return MMSYSERR_NODRIVER;
    if (h->started.load()) return MMSYSERR_NOERROR;  // already running: the time base stays
    h->startUs.store(h->backend->NowUs(), std::memory_order_release);
    h->started.store(true, std::memory_order_seq_cst);
    InputPort(slot).handle.store(static_cast<uint32_t>(handle), std::memory_order_release);
    return MMSYSERR_NOERROR;
}

uint32_t MidiInStop(uintptr_t handle) noexcept {
    size_t slot;
    InHandle* h = Find(handle, &slot);
    if (!h) return MMSYSERR_INVALHANDLE;
    Halt(*h, slot);
    return MMSYSERR_NOERROR;
}

// There are no long-message buffers to hand back, so a reset is a stop.
uint32_t MidiInReset(uintptr_t handle) noexcept {
    return MidiInStop(handle);
}

uint32_t MidiInClose(uintptr_t handle) noexcept {
    size_t slot;
    uint32_t open;
    if (!Decode(handle, &slot, &open)) return MMSYSERR_INVALHANDLE;
    InHandle& h = Handles()[slot];
    uint32_t expected = open;
    if (!h.state.compare_exchange_strong(expected, (open & ~3u) | kClosing, std::memory_order_seq_cst))
        return MMSYSERR_INVALHANDLE;
    // Without the lock: a running callback may itself be opening ports.
    Halt(h, slot);
    try {
        SystemLock guard;
        h.backend->CloseInput(InputPort(slot));
    } catch (...) {
        // The lock could not be taken; the port stays registered but
        // delivers nothing.
    }
    if (h.callback) h.callback(reinterpret_cast<HMIDIIN>(handle), MIM_CLOSE, h.instance, 0, 0);
    h.state.store(open & ~3u, std::memory_order_release);
    return MMSYSERR_NOERROR;
}

}  // namespace timer::posix
