// The JACK backend's own interface, shared by its files: backend.cpp (the
// client, the device lists and the process cycle), midi_out.cpp (ports for
// outputs and the cycle's writing) and midi_in.cpp (ports for inputs and
// the cycle's reading).
//
// One client of ours ("TIMER") with the mapper port "TIMER" and one port per
// open device, each connected to that device.  libjack is loaded at run
// time, so that the library builds and runs where it is missing.  The
// process cycle is the only consumer of the output queues and the only
// producer for the inputs; it takes no lock and calls no engine code.
#pragma once

#if __has_include(<jack/jack.h>) && __has_include(<jack/midiport.h>)
#include <jack/jack.h>
#include <jack/midiport.h>
#define TIMER_JACK_HEADERS 1
#endif

#include <semaphore.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/backend.h"

#if defined(TIMER_JACK_HEADERS)

namespace timer::posix::midi::jack {

// The libjack functions we use, resolved once.
struct JackApi {
#define TIMER_JACK_FUNCTIONS(X)                                                                            \
    X(jack_client_open)                                                                                    \
    X(jack_client_close)                                                                                   \
    X(jack_activate)                                                                                       \
    X(jack_get_client_name)                                                                                \
    X(jack_set_process_callback)                                                                           \
    X(jack_on_info_shutdown)                                                                               \
    X(jack_set_port_registration_callback) X(jack_port_register) X(jack_port_unregister) X(jack_port_name) \
        X(jack_connect) X(jack_port_disconnect) X(jack_get_ports) X(jack_free) X(jack_port_get_buffer)     \
            X(jack_midi_get_event_count) X(jack_midi_event_get) X(jack_midi_clear_buffer)                  \
                X(jack_midi_event_reserve) X(jack_last_frame_time) X(jack_frames_to_time)                  \
                    X(jack_time_to_frames) X(jack_get_time) X(jack_set_error_function)                     \
                        X(jack_set_info_function)
#define TIMER_JACK_MEMBER(name) decltype(&::name) name = nullptr;
    TIMER_JACK_FUNCTIONS(TIMER_JACK_MEMBER)
#undef TIMER_JACK_MEMBER
    // Optional: renamed ports also change the device lists.
    decltype(&::jack_set_port_rename_callback) jack_set_port_rename_callback = nullptr;
    bool ok = false;
};

// libjack, loaded on first use; `ok` is false where it is missing.
const JackApi& Jack();

class JackBackend final : public Backend {
public:
    JackBackend() : j_(Jack()) { sem_init(&portsAppeared_, 0, 0); }
    ~JackBackend() override {
        Shutdown();
        sem_destroy(&portsAppeared_);
    }

    // Opens our client; false when no server runs.
    bool Start();

    Api api() const noexcept override { return Api::kJack; }
    bool Alive() const noexcept override { return alive_.load(std::memory_order_acquire); }
    uint64_t ListGeneration() const noexcept override { return generation_.load(std::memory_order_acquire); }
    OutPort* Mapper() noexcept override { return mapper_.jack.load() ? &mapper_ : nullptr; }
    bool List(std::vector<std::string>* outputs, std::vector<std::string>* inputs) override;

    uint32_t OpenOutput(OutPort& port, size_t slot, const std::string& target) override;
    void CloseOutput(OutPort& port) noexcept override;
    uint32_t OpenInput(InPort& port, size_t slot, const std::string& source) override;
    void CloseInput(InPort& port) noexcept override;

    uint64_t NowUs() const noexcept override { return jackClock_ ? j_.jack_get_time() : ClockUs(clock_); }
    void Kick() noexcept override {}  // the cycle looks at every queue anyway
    void Shutdown() noexcept override;

private:
    static constexpr uint64_t kDrainUs = 500'000;
    static constexpr uint64_t kCycleWaitUs = 250'000;
    // Messages one cycle writes over all our ports (see midi_out.cpp).
    static constexpr uint32_t kMessagesPerCycle = 64;
    // Whole cycles an output's port stays after its queue emptied.
    static constexpr uint64_t kCloseCycles = 3;

    static void Nap() noexcept {
        const timespec ts{0, 200'000};
        nanosleep(&ts, nullptr);
    }

    // jack_get_time's clock, so that senders can stamp without calling
    // libjack (they may run while the client closes).
    void PickClock();
    bool Collect(unsigned long flags, std::vector<std::string>* out);
    static void PrepareQueue(OutPort& port);
    // Disconnects and frees the port of an output or input (its `jack`).
    void Release(std::atomic<void*>& jackPort, jack_port_t* p) noexcept;
    // Returns once every cycle that began before the call, and `more`
    // cycles after them, have ended (or the cycles stopped coming).
    void WaitCycle(uint64_t more = 0) noexcept;

    // The process cycle and its halves.  Tick: yes.
    static int Process(jack_nframes_t frames, void* arg) noexcept;
    void Cycle(jack_nframes_t frames) noexcept;
    // Writes what is due from the port's queue, at most *budget messages
    // (less what it wrote).
    void WriteOut(OutPort& port, jack_nframes_t frames, jack_nframes_t start, uint32_t* budget) noexcept;
    bool ReadIn(InPort& port, jack_nframes_t frames, jack_nframes_t start) noexcept;

    // The names our open ports are connected to, by slot; a port of that
    // name that appears again (a network master that came back makes its
    // ports anew) is connected again by the reconnecting thread.  With
    // requestsLock_ held.
    static void Remember(std::string* where, const std::string& name) noexcept;
    void Reconnect() noexcept;

    static void OnShutdown(jack_status_t, const char*, void* arg) noexcept;
    static void OnRegistration(jack_port_id_t, int, void* arg) noexcept;
    static void OnRename(jack_port_id_t, const char*, const char*, void* arg) noexcept;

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

    sem_t portsAppeared_;  // posted on every registration; never waits in JACK's thread
    std::atomic<bool> quit_{false};
    // Serialises our requests to the server (libjack's request channel
    // takes one at a time) and guards the names below.
    std::mutex requestsLock_;
    std::string outPeers_[kMaxOutputs];
    std::string inPeers_[kMaxInputs];
    std::thread reconnector_;
};

}  // namespace timer::posix::midi::jack

#endif
