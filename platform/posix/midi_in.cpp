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

#include <cerrno>
#include <thread>

#include "platform/posix/backend.h"
#include "platform/posix/handle_registry.h"
#include "platform/posix/internal.h"
#include "platform/posix/midi_system.h"

namespace timer::posix {

using namespace midi;

namespace {

constexpr uint32_t kInTag = 0xB0000000u;
constexpr int kFifoPriority = 5;

struct InHandle {
    std::atomic<bool> started{false};
    std::atomic<uint64_t> startUs{0};
    Backend* backend = nullptr;
    MidiInCallback callback = nullptr;
    uintptr_t instance = 0;
};

using Registry = HandleRegistry<InHandle, kMaxInputs>;

Registry& Handles() noexcept {
    static Registry* handles = new Registry(kInTag);  // never freed, as the ports
    return *handles;
}

thread_local bool tOnDispatcher = false;
thread_local Arrival tArrival{};
thread_local bool tInCallback = false;

class Dispatcher {
public:
    Dispatcher() : queue_(kInQueueSize) { sem_init(&wake_, 0, 0); }

    // Starts the thread once.  Call with the system lock held.
    void EnsureRunning() {
        if (thread_.joinable()) return;
        quit_.store(false);
        thread_ = std::thread([this] { Loop(); });
        // Echo and thru leave within one JACK period of the input only if
        // this thread runs at once on a busy machine: real-time, below
        // JACK's own threads and the timer's.  Refused without the
        // privilege; then it runs at normal priority.
        sched_param sp{};
        sp.sched_priority = kFifoPriority;
        pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &sp);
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
        Registry::Ref ref;
        if (!Handles().Decode(ev.handle, &ref)) return;
        InHandle& h = Handles()[ref.slot];
        delivering_.store(static_cast<int>(ref.slot), std::memory_order_seq_cst);
        if (Handles().IsOpen(ref, std::memory_order_seq_cst) && h.started.load(std::memory_order_seq_cst) &&
            h.callback) {
            const uint64_t start = h.startUs.load(std::memory_order_acquire);
            // A message of the cycle in which the input started may carry a
            // time just before the start.
            const uint64_t ms = ev.timeUs > start ? (ev.timeUs - start) / 1000 : 0;
            // Echo and thru sent from the callback keep the input's time.
            tArrival = Arrival{h.backend, ev.timeUs, ev.frame, ev.atFrame};
            tInCallback = true;
            h.callback(reinterpret_cast<HMIDIIN>(uintptr_t{ev.handle}), MIM_DATA, h.instance, ev.message,
                       static_cast<uint32_t>(ms));
            tInCallback = false;
        }
        delivering_.store(-1, std::memory_order_release);
    }

    lockfree::MpscQueue<InEvent> queue_;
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

const Arrival* CurrentArrival() noexcept {
    return tInCallback ? &tArrival : nullptr;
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

// The backend's stamp of the input being handled, moved onto the platform
// clock (a JACK server may keep time on another clock).  Tick: yes.
uint64_t InputArrivalUs() noexcept {
    const uint64_t now = ClockUs(CLOCK_MONOTONIC);
    const Arrival* a = midi::CurrentArrival();
    if (!a || !a->backend) return now;
    // Signed: JACK's time of a frame of the running cycle lies a little
    // ahead of the clock.
    const int64_t since = int64_t(a->timeUs - a->backend->NowUs());
    return since < 0 && uint64_t(-since) >= now ? now : now + uint64_t(since);
}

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
        Registry& all = Handles();
        const size_t slot = all.FreeSlot();
        if (slot == kMaxInputs) return MMSYSERR_NOMEM;
        TheDispatcher().EnsureRunning();
        if (const uint32_t r = b->OpenInput(InputPort(slot), slot, lists.inputs[id])) return r;
        InHandle& h = all[slot];
        h.backend = b;
        h.callback = type == CALLBACK_FUNCTION ? cb : nullptr;
        h.instance = instance;
        h.started.store(false);
        value = all.Open(slot);
        opened = &h;
    } catch (...) {
        return CurrentExceptionCode();
    }
    *handle = value;
    if (opened->callback) opened->callback(reinterpret_cast<HMIDIIN>(value), MIM_OPEN, instance, 0, 0);
    return MMSYSERR_NOERROR;
}

uint32_t MidiInStart(uintptr_t handle) noexcept {
    Registry::Ref ref;
    InHandle* h = Handles().Find(handle, &ref);
    if (!h) return MMSYSERR_INVALHANDLE;
    if (!h->backend->Alive()) return MMSYSERR_NODRIVER;
    if (h->started.load()) return MMSYSERR_NOERROR;  // already running: the time base stays
    h->startUs.store(h->backend->NowUs(), std::memory_order_release);
    h->started.store(true, std::memory_order_seq_cst);
    InputPort(ref.slot).handle.store(static_cast<uint32_t>(handle), std::memory_order_release);
    return MMSYSERR_NOERROR;
}

uint32_t MidiInStop(uintptr_t handle) noexcept {
    Registry::Ref ref;
    InHandle* h = Handles().Find(handle, &ref);
    if (!h) return MMSYSERR_INVALHANDLE;
    Halt(*h, ref.slot);
    return MMSYSERR_NOERROR;
}

// There are no long-message buffers to hand back, so a reset is a stop.
uint32_t MidiInReset(uintptr_t handle) noexcept {
    return MidiInStop(handle);
}

uint32_t MidiInClose(uintptr_t handle) noexcept {
    Registry::Ref ref;
    if (!Handles().Decode(handle, &ref) || !Handles().BeginClose(ref)) return MMSYSERR_INVALHANDLE;
    InHandle& h = Handles()[ref.slot];
    // Without the lock: a running callback may itself be opening ports.
    Halt(h, ref.slot);
    try {
        SystemLock guard;
        h.backend->CloseInput(InputPort(ref.slot));
    } catch (...) {
        // The lock could not be taken; the port stays registered but
        // delivers nothing.
    }
    if (h.callback) h.callback(reinterpret_cast<HMIDIIN>(handle), MIM_CLOSE, h.instance, 0, 0);
    Handles().EndClose(ref);
    return MMSYSERR_NOERROR;
}

}  // namespace timer::posix
