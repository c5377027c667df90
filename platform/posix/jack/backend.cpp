// The JACK backend: one client of ours ("TIMER") with the mapper port
// "TIMER" and one port per open device, each connected to that device.
//
// libjack is loaded at run time, so that the library builds and runs where
// it is missing.  The process cycle is the only consumer of the output
// queues and the only producer for the inputs; it takes no lock and calls
// no engine code.
//
// Timing.  A send is stamped with the time it was made; the cycle writes it
// one period later at the frame offset matching that time, so every message
// has the same latency (one period) instead of a jitter of one period.  A
// received message is stamped with the time of its frame, not with the time
// the cycle ran.
#include <string.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>

#include "platform/posix/midi_internal.h"

#if __has_include(<jack/jack.h>) && __has_include(<jack/midiport.h>)
#include <dlfcn.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#define TIMER_JACK_HEADERS 1
#endif

namespace timer::posix::midi {

#if defined(TIMER_JACK_HEADERS)

namespace {

// The libjack functions we use, resolved once.
struct JackApi {
#define TIMER_JACK_FUNCTIONS(X)                                                                             \
    X(jack_client_open)                                                                                     \
    X(jack_client_close)                                                                                    \
    X(jack_activate)                                                                                        \
    X(jack_get_client_name)                                                                                 \
    X(jack_set_process_callback)                                                                            \
    X(jack_on_info_shutdown) X(jack_set_port_registration_callback) X(jack_port_register)                   \
        X(jack_port_unregister) X(jack_port_name) X(jack_connect) X(jack_port_disconnect) X(jack_get_ports) \
            X(jack_free) X(jack_port_get_buffer) X(jack_midi_get_event_count) X(jack_midi_event_get)        \
                X(jack_midi_clear_buffer) X(jack_midi_event_reserve) X(jack_last_frame_time)                \
                    X(jack_frames_to_time) X(jack_time_to_frames) X(jack_get_time)                          \
                        X(jack_set_error_function) X(jack_set_info_function)
#define TIMER_JACK_MEMBER(name) decltype(&::name) name = nullptr;
    TIMER_JACK_FUNCTIONS(TIMER_JACK_MEMBER)
#undef TIMER_JACK_MEMBER
    // Optional: renamed ports also change the device lists.
    decltype(&::jack_set_port_rename_callback) jack_set_port_rename_callback = nullptr;
    bool ok = false;
};

void Silent(const char*) {}

const JackApi& Jack() {
    static const JackApi api = [] {
        JackApi a;
        void* lib = dlopen("libjack.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return a;
        bool all = true;
#define TIMER_JACK_RESOLVE(name)                                     \
    a.name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name)); \
    all = all && a.name != nullptr;
        TIMER_JACK_FUNCTIONS(TIMER_JACK_RESOLVE)
#undef TIMER_JACK_RESOLVE
        a.jack_set_port_rename_callback = reinterpret_cast<decltype(&::jack_set_port_rename_callback)>(
            dlsym(lib, "jack_set_port_rename_callback"));
        a.ok = all;
        if (all) {
            // libjack reports a missing server and the like on stderr; the
            // library writes no log and reports through its results.
            a.jack_set_error_function(Silent);
            a.jack_set_info_function(Silent);
        }
        return a;
    }();
    return api;
}

int64_t AbsDiff(uint64_t a, uint64_t b) {
    return a > b ? int64_t(a - b) : int64_t(b - a);
}

// The bytes of an event live in a port buffer that JACK hands from one
// client's cycle to the next one's with its own synchronisation, which
// ThreadSanitizer cannot see (libjack is not instrumented): these two
// accesses are JACK's business, not a race of ours.  Tick: yes.
__attribute__((no_sanitize("thread"))) bool ReadShortMessage(const jack_midi_event_t& ev,
                                                             uint32_t* message) noexcept {
    if (ev.size == 0 || ev.size > 3) return false;
    unsigned char bytes[3];
    for (size_t k = 0; k < ev.size; ++k) bytes[k] = ev.buffer[k];
    return PackShortMessage(bytes, ev.size, message);
}

__attribute__((no_sanitize("thread"))) void WriteShortMessage(jack_midi_data_t* d, uint32_t message,
                                                              uint32_t n) noexcept {
    for (uint32_t k = 0; k < n; ++k) d[k] = static_cast<jack_midi_data_t>(message >> (8 * k));
}

class JackBackend final : public Backend {
public:
    JackBackend() : j_(Jack()) {}
    ~JackBackend() override { Shutdown(); }

    // Opens our client; false when no server runs.
    bool Start() {
        if (!j_.ok) return false;
        jack_status_t status{};
        client_ = j_.jack_client_open(kClientName, JackNoStartServer, &status);
        if (!client_) return false;
        prefix_ = std::string(j_.jack_get_client_name(client_)) + ":";
        PickClock();
        mapper_.queue = std::make_unique<MpscQueue<OutEvent>>(kOutQueueSize);
        // The cycle walks these tables: make them now, not on its thread.
        DevicePort(0);
        InputPort(0);
        j_.jack_set_process_callback(client_, &JackBackend::Process, this);
        j_.jack_on_info_shutdown(client_, &JackBackend::OnShutdown, this);
        j_.jack_set_port_registration_callback(client_, &JackBackend::OnRegistration, this);
        if (j_.jack_set_port_rename_callback)
            j_.jack_set_port_rename_callback(client_, &JackBackend::OnRename, this);
        jack_port_t* mp =
            j_.jack_port_register(client_, kMapperPortName, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (mp) mapper_.jack.store(mp, std::memory_order_release);
        alive_.store(true);
        if (j_.jack_activate(client_) != 0) {
            Shutdown();
            return false;
        }
        return true;
    }

    Api api() const noexcept override { return Api::kJack; }
    bool Alive() const noexcept override { return alive_.load(std::memory_order_acquire); }
    uint64_t ListGeneration() const noexcept override { return generation_.load(std::memory_order_acquire); }
    OutPort* Mapper() noexcept override { return mapper_.jack.load() ? &mapper_ : nullptr; }

    bool List(std::vector<std::string>* outputs, std::vector<std::string>* inputs) override {
        if (!Alive()) return false;
        return Collect(JackPortIsInput, outputs) && Collect(JackPortIsOutput, inputs);
    }

    uint32_t OpenOutput(OutPort& port, size_t slot, const std::string& target) override {
        if (!Alive()) return MMSYSERR_NODRIVER;
        PrepareQueue(port);
        const std::string name = "out " + std::to_string(slot + 1);
        jack_port_t* p =
            j_.jack_port_register(client_, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (!p) return MMSYSERR_ALLOCATED;
        // Fed from now on: a registered output port must be cleared every cycle.
        port.jack.store(p, std::memory_order_release);
        const int rc = j_.jack_connect(client_, j_.jack_port_name(p), target.c_str());
        if (rc != 0 && rc != EEXIST) {
            Release(port, p);
            return MMSYSERR_BADDEVICEID;  // the port went away since it was listed
        }
        return MMSYSERR_NOERROR;
    }

    void CloseOutput(OutPort& port) noexcept override {
        jack_port_t* p = static_cast<jack_port_t*>(port.jack.load());
        if (!p) return;
        if (Alive()) {
            // Let what was sent before the close reach the device: the queue
            // empties at the next cycle, the receiver reads it in that cycle.
            const uint64_t deadline = ClockUs(CLOCK_MONOTONIC) + kDrainUs;
            while (!port.queue->Drained() && Alive() && ClockUs(CLOCK_MONOTONIC) < deadline) Nap();
            WaitCycle();
        }
        Release(port, p);
    }

    uint32_t OpenInput(InPort& port, size_t slot, const std::string& source) override {
        if (!Alive()) return MMSYSERR_NODRIVER;
        const std::string name = "in " + std::to_string(slot + 1);
        jack_port_t* p =
            j_.jack_port_register(client_, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        if (!p) return MMSYSERR_ALLOCATED;
        port.handle.store(0);
        port.jack.store(p, std::memory_order_release);
        const int rc = j_.jack_connect(client_, source.c_str(), j_.jack_port_name(p));
        if (rc != 0 && rc != EEXIST) {
            Release(port, p);
            return MMSYSERR_BADDEVICEID;
        }
        return MMSYSERR_NOERROR;
    }

    void CloseInput(InPort& port) noexcept override {
        jack_port_t* p = static_cast<jack_port_t*>(port.jack.load());
        if (!p) return;
        Release(port, p);
    }

    uint64_t NowUs() const noexcept override { return jackClock_ ? j_.jack_get_time() : ClockUs(clock_); }
    void Kick() noexcept override {}  // the cycle looks at every queue anyway

    void Shutdown() noexcept override {
        if (!client_) return;
        alive_.store(false);
        j_.jack_client_close(client_);  // stops the cycle; frees our ports
        client_ = nullptr;
        // Only one JACK backend is ever live, so every JACK port was ours.
        mapper_.jack.store(nullptr);
        for (size_t i = 0; i < kMaxOutputs; ++i) DevicePort(i).jack.store(nullptr);
        for (size_t i = 0; i < kMaxInputs; ++i) InputPort(i).jack.store(nullptr);
    }

private:
    static constexpr uint64_t kDrainUs = 500'000;
    static constexpr uint64_t kCycleWaitUs = 250'000;

    static void Nap() noexcept {
        const timespec ts{0, 200'000};
        nanosleep(&ts, nullptr);
    }

    // jack_get_time's clock, so that senders can stamp without calling
    // libjack (they may run while the client closes).
    void PickClock() {
        const uint64_t j = j_.jack_get_time();
        if (AbsDiff(j, ClockUs(CLOCK_MONOTONIC_RAW)) < 2000) {
            clock_ = CLOCK_MONOTONIC_RAW;
        } else if (AbsDiff(j, ClockUs(CLOCK_MONOTONIC)) < 2000) {
            clock_ = CLOCK_MONOTONIC;
        } else {
            jackClock_ = true;
        }
    }

    bool Collect(unsigned long flags, std::vector<std::string>* out) {
        out->clear();
        const char** names = j_.jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
        if (!names) return true;  // none
        try {
            for (size_t i = 0; names[i]; ++i)
                if (strncmp(names[i], prefix_.c_str(), prefix_.size()) != 0) out->emplace_back(names[i]);
        } catch (...) {
            j_.jack_free(names);
            throw;
        }
        j_.jack_free(names);
        std::sort(out->begin(), out->end());
        return true;
    }

    static void PrepareQueue(OutPort& port) {
        if (!port.queue) {
            port.queue = std::make_unique<MpscQueue<OutEvent>>(kOutQueueSize);
        } else {
            // Left over from a handle of a server that went away; nobody
            // sends to or reads this port now.
            while (port.queue->Front()) port.queue->Pop();
        }
    }

    template <typename Port>
    void Release(Port& port, jack_port_t* p) noexcept {
        if (Alive()) j_.jack_port_disconnect(client_, p);
        port.jack.store(nullptr, std::memory_order_seq_cst);
        if (Alive()) {
            WaitCycle();  // the cycle may still hold the pointer
            j_.jack_port_unregister(client_, p);
        }
    }

    // Returns once every cycle that began before the call has ended.
    void WaitCycle() noexcept {
        const uint64_t begun = cycleBegin_.load(std::memory_order_seq_cst);
        const uint64_t deadline = ClockUs(CLOCK_MONOTONIC) + kCycleWaitUs;
        while (cycleEnd_.load(std::memory_order_acquire) < begun && Alive() &&
               ClockUs(CLOCK_MONOTONIC) < deadline)
            Nap();
    }

    static int Process(jack_nframes_t frames, void* arg) noexcept {
        static_cast<JackBackend*>(arg)->Cycle(frames);
        return 0;
    }

    void Cycle(jack_nframes_t frames) noexcept {
        const uint64_t cycle = cycleBegin_.fetch_add(1, std::memory_order_seq_cst) + 1;
        const jack_nframes_t start = j_.jack_last_frame_time(client_);
        WriteOut(mapper_, frames, start);
        for (size_t i = 0; i < kMaxOutputs; ++i) WriteOut(DevicePort(i), frames, start);
        bool received = false;
        for (size_t i = 0; i < kMaxInputs; ++i) received |= ReadIn(InputPort(i), frames, start);
        cycleEnd_.store(cycle, std::memory_order_release);
        if (received) WakeDispatcher();
    }

    void WriteOut(OutPort& port, jack_nframes_t frames, jack_nframes_t start) noexcept {
        void* p = port.jack.load(std::memory_order_acquire);
        if (!p) return;
        void* buf = j_.jack_port_get_buffer(static_cast<jack_port_t*>(p), frames);
        j_.jack_midi_clear_buffer(buf);
        int64_t last = 0;
        while (const OutEvent* e = port.queue->Front()) {
            // The frame of the send, one period on.
            const jack_nframes_t at = j_.jack_time_to_frames(client_, e->timeUs);
            int64_t offset = int64_t(static_cast<int32_t>(at - start)) + frames;
            // Made during this cycle: the next one.  Further ahead than that
            // only when JACK's time estimate jumped (an xrun): at once.
            if (offset >= 2 * int64_t(frames)) offset = last;
            if (offset >= int64_t(frames)) break;
            offset = std::max(offset, last);  // late ones at once, never out of order
            const uint32_t n = ShortMessageLength(e->message);
            jack_midi_data_t* d = j_.jack_midi_event_reserve(buf, jack_nframes_t(offset), n);
            if (!d) break;  // the buffer is full: the rest next cycle
            WriteShortMessage(d, e->message, n);
            last = offset;
            port.queue->Pop();
        }
    }

    bool ReadIn(InPort& port, jack_nframes_t frames, jack_nframes_t start) noexcept {
        void* p = port.jack.load(std::memory_order_acquire);
        if (!p) return false;
        const uint32_t handle = port.handle.load(std::memory_order_acquire);
        if (handle == 0) return false;
        void* buf = j_.jack_port_get_buffer(static_cast<jack_port_t*>(p), frames);
        const uint32_t count = j_.jack_midi_get_event_count(buf);
        bool any = false;
        for (uint32_t i = 0; i < count; ++i) {
            jack_midi_event_t ev;
            if (j_.jack_midi_event_get(&ev, buf, i) != 0) continue;
            uint32_t message;
            if (!ReadShortMessage(ev, &message)) continue;
            const uint64_t us = j_.jack_frames_to_time(client_, start + ev.time);
            any |= PushInput(InEvent{handle, message, us});
        }
        return any;
    }

    static void OnShutdown(jack_status_t, const char*, void* arg) noexcept {
        static_cast<JackBackend*>(arg)->alive_.store(false);
    }
    static void OnRegistration(jack_port_id_t, int, void* arg) noexcept {
        static_cast<JackBackend*>(arg)->generation_.fetch_add(1);
    }
    static void OnRename(jack_port_id_t, const char*, const char*, void* arg) noexcept {
        static_cast<JackBackend*>(arg)->generation_.fetch_add(1);
    }

    const JackApi& j_;
    jack_client_t* client_ = nullptr;
    std::string prefix_;  // "<our client's name>:"
    std::atomic<bool> alive_{false};
    std::atomic<uint64_t> generation_{1};
    std::atomic<uint64_t> cycleBegin_{0};
    std::atomic<uint64_t> cycleEnd_{0};
    OutPort mapper_;
    clockid_t clock_ = CLOCK_MONOTONIC_RAW;
    bool jackClock_ = false;
};

}  // namespace

std::unique_ptr<Backend> OpenJackBackend() {
    auto b = std::make_unique<JackBackend>();
    if (!b->Start()) return nullptr;
    return b;
}

#else

std::unique_ptr<Backend> OpenJackBackend() {
    return nullptr;
}

#endif

}  // namespace timer::posix::midi
