// The JACK backend: loading libjack, our client, the device lists and the
// process cycle (see internal.h).
#include <dlfcn.h>
#include <string.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

#include "platform/posix/jack/internal.h"

namespace timer::posix::midi {

#if defined(TIMER_JACK_HEADERS)

namespace jack {

namespace {

void Silent(const char*) {}

// Unsigned values wrap when the larger is taken from the smaller, so the order is tested first: 5
// and 7 give 2, not a huge number.
int64_t AbsDiff(uint64_t a, uint64_t b) {
    return a > b ? int64_t(a - b) : int64_t(b - a);
}

}  // namespace

// The table is filled once, on the first call, and every later call returns the same one. A failed
// load is therefore remembered too and not tried again.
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
        // Only the functions in the list decide this. The rename callback is resolved apart from
        // them and may stay null, so it must be tested before use.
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

// The order matters: tables, callbacks and the mapper port are in place before jack_activate,
// because cycles can run from then on. A false return leaves no client open.
bool JackBackend::Start() {
    if (!j_.ok) return false;
    jack_status_t status{};
    // A host may give our client its own name, as JACK tools take one.
    const char* named = std::getenv("TIMER_JACK_CLIENT_NAME");
    // With JackNoStartServer the open fails when no server is running, instead of launching one.
    client_ = j_.jack_client_open(named && *named ? named : kClientName, JackNoStartServer, &status);
    if (!client_) return false;
    // The name is read back because JACK may have changed the requested one to make it unique.
    // Collect relies on the real one to recognise our own ports.
    prefix_ = std::string(j_.jack_get_client_name(client_)) + ":";
    PickClock();
    mapper_.queue = std::make_unique<OutQueue>(kOutQueueSize);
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
    try {
        reconnector_ = std::thread([this] { Reconnect(); });
    } catch (...) {
        // Without it ports simply stay unconnected after a peer came back.
    }
    // The reconnect thread may already be running here, so a failure goes through Shutdown, which
    // joins it and closes the client.
    if (j_.jack_activate(client_) != 0) {
        Shutdown();
        return false;
    }
    return true;
}

bool JackBackend::List(std::vector<std::string>* outputs, std::vector<std::string>* inputs) {
    if (!Alive()) return false;
    std::lock_guard<std::mutex> requests(requestsLock_);
    // The flags are seen from the peer's side: a port that takes input is a destination for our
    // outputs, and the reverse.
    return Collect(JackPortIsInput, outputs) && Collect(JackPortIsOutput, inputs);
}

// The reconnect thread uses client_, so it is joined before the client is closed. quit_ is set
// before the post so that the woken thread sees it. A second call finds client_ null and does
// nothing.
void JackBackend::Shutdown() noexcept {
    if (!client_) return;
    alive_.store(false);
    quit_.store(true);
    sem_post(&portsAppeared_);
    if (reconnector_.joinable()) reconnector_.join();
    j_.jack_client_close(client_);  // stops the cycle; frees our ports
    client_ = nullptr;
    // Only one JACK backend is ever live, so every JACK port was ours.
    mapper_.jack.store(nullptr);
    for (size_t i = 0; i < kMaxOutputs; ++i) DevicePort(i).jack.store(nullptr);
    for (size_t i = 0; i < kMaxInputs; ++i) InputPort(i).jack.store(nullptr);
}

// Finds which system clock JACK's microsecond time follows by reading both almost together. If
// JACK says 5,000,000 and the raw clock 5,000,040, the gap of 40 is under 2000 and the raw clock
// is taken. It is tried first, so it wins when both are close. With neither close, jackClock_ is
// set.
void JackBackend::PickClock() {
    const uint64_t j = j_.jack_get_time();
    if (AbsDiff(j, ClockUs(CLOCK_MONOTONIC_RAW)) < 2000) {
        clock_ = CLOCK_MONOTONIC_RAW;
    } else if (AbsDiff(j, ClockUs(CLOCK_MONOTONIC)) < 2000) {
        clock_ = CLOCK_MONOTONIC;
    } else {
        jackClock_ = true;
    }
}

// Leaves our own ports out by prefix. The colon in it matters: "synth:" drops "synth:out" but
// keeps "synth2:out". The array belongs to JACK and is freed on the throwing path as well.
bool JackBackend::Collect(unsigned long flags, std::vector<std::string>* out) {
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

// The pointer is cleared before the wait, so that cycles beginning later find null, and the port
// is unregistered only after it.
void JackBackend::Release(std::atomic<void*>& jackPort, jack_port_t* p) noexcept {
    if (Alive()) j_.jack_port_disconnect(client_, p);
    jackPort.store(nullptr, std::memory_order_seq_cst);
    if (Alive()) {
        WaitCycle();  // the cycle may still hold the pointer
        j_.jack_port_unregister(client_, p);
    }
}

// Waits until the cycles begun so far, plus `more` later ones, have ended. With 41 begun and 40
// ended it waits for 41; with `more` at 1, for 42. A dead server or the time limit ends the wait
// too.
void JackBackend::WaitCycle(uint64_t more) noexcept {
    const uint64_t begun = cycleBegin_.load(std::memory_order_seq_cst) + more;
    const uint64_t deadline = ClockUs(CLOCK_MONOTONIC) + kCycleWaitUs;
    while (cycleEnd_.load(std::memory_order_acquire) < begun && Alive() &&
           ClockUs(CLOCK_MONOTONIC) < deadline)
        Nap();
}

int JackBackend::Process(jack_nframes_t frames, void* arg) noexcept {
    static_cast<JackBackend*>(arg)->Cycle(frames);
    return 0;
}

void JackBackend::Cycle(jack_nframes_t frames) noexcept {
    const uint64_t cycle = cycleBegin_.fetch_add(1, std::memory_order_seq_cst) + 1;
    const jack_nframes_t start = j_.jack_last_frame_time(client_);
    // One budget is shared by all outputs of the cycle: the mapper draws on it first, then the
    // devices in slot order.
    uint32_t budget = kMessagesPerCycle;
    WriteOut(mapper_, frames, start, &budget);
    for (size_t i = 0; i < kMaxOutputs; ++i) WriteOut(DevicePort(i), frames, start, &budget);
    bool received = false;
    // The |= still calls ReadIn for every input after one has received something; a
    // short-circuiting || would skip the rest.
    for (size_t i = 0; i < kMaxInputs; ++i) received |= ReadIn(InputPort(i), frames, start);
    // Stored only after the last use of a port, since WaitCycle takes this number as proof that
    // the cycle holds no pointer any more.
    cycleEnd_.store(cycle, std::memory_order_release);
    if (received) WakeDispatcher();
}

// An empty string means no peer, and Reconnect skips it.
void JackBackend::Remember(std::string* where, const std::string& name) noexcept {
    try {
        *where = name;
    } catch (...) {
        where->clear();  // not remembered: not reconnected
    }
}

void JackBackend::Reconnect() noexcept {
    for (;;) {
        while (sem_wait(&portsAppeared_) != 0 && errno == EINTR) {
        }
        // Five ports appearing at once leave five posts: the wait takes one, this loop four. A
        // post that comes after the loop causes another walk, so no port is missed.
        while (sem_trywait(&portsAppeared_) == 0) {
        }  // one walk for a burst of ports
        // Tested after the drain, which may have swallowed Shutdown's post.
        if (quit_.load()) return;
        std::lock_guard<std::mutex> lock(requestsLock_);
        // A port that is still connected, or not there, just fails.
        for (size_t i = 0; i < kMaxOutputs; ++i) {
            void* p = DevicePort(i).jack.load(std::memory_order_acquire);
            if (p && !outPeers_[i].empty())
                j_.jack_connect(client_, j_.jack_port_name(static_cast<jack_port_t*>(p)),
                                outPeers_[i].c_str());
        }
        // jack_connect takes the source first, so here the peer comes before our port.
        for (size_t i = 0; i < kMaxInputs; ++i) {
            void* p = InputPort(i).jack.load(std::memory_order_acquire);
            if (p && !inPeers_[i].empty())
                j_.jack_connect(client_, inPeers_[i].c_str(),
                                j_.jack_port_name(static_cast<jack_port_t*>(p)));
        }
    }
}

// Only marks the backend dead; client_ stays set for Shutdown to close.
void JackBackend::OnShutdown(jack_status_t, const char*, void* arg) noexcept {
    static_cast<JackBackend*>(arg)->alive_.store(false);
}
// Ports that come and ports that go both move generation_ on, but only a new one can be worth
// reconnecting.
void JackBackend::OnRegistration(jack_port_id_t, int registered, void* arg) noexcept {
    auto* b = static_cast<JackBackend*>(arg);
    b->generation_.fetch_add(1);
    // Not here: JACK's notification thread must not connect.
    if (registered) sem_post(&b->portsAppeared_);
}
void JackBackend::OnRename(jack_port_id_t, const char*, const char*, void* arg) noexcept {
    static_cast<JackBackend*>(arg)->generation_.fetch_add(1);
}

}  // namespace jack

std::unique_ptr<Backend> OpenJackBackend() {
    auto b = std::make_unique<jack::JackBackend>();
    if (!b->Start()) return nullptr;
    return b;
}

#else

// Built without the JACK headers, this gives the same null as a failed Start, so the caller has
// one case to handle.
std::unique_ptr<Backend> OpenJackBackend() {
    return nullptr;
}

#endif

}  // namespace timer::posix::midi
