// The ALSA backend's own interface, shared by its files: backend.cpp (the
// connection and the device lists), midi_out.cpp (ports for outputs and
// the sender thread) and midi_in.cpp (ports for inputs and what arrives).
//
// The ALSA sequencer, through RtMidi: used when no JACK server runs and the
// sequencer device exists.  Every RtMidi object of ours is a sequencer
// client named "TIMER"; ports of clients of that name are therefore never
// listed as devices.  Sends are written out by one sender thread (RtMidi's
// objects are not safe for several senders at once); received messages are
// stamped on RtMidi's input thread and handed to the dispatcher.
#pragma once

#if defined(TIMER_HAVE_RTMIDI) && __has_include(<RtMidi.h>)
#include <RtMidi.h>
#if defined(__LINUX_ALSA__)
#define TIMER_ALSA_BACKEND 1
#endif
#endif

#include <semaphore.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/backend.h"

#if defined(TIMER_ALSA_BACKEND)

namespace timer::posix::midi::alsa {

// RtMidi reports through results and exceptions here, never on stderr.
inline void SilentError(RtMidiError::Type, const std::string&, void*) {}

// Index of the RtMidi port of that full name, or -1.
template <typename R>
long IndexOf(R& rt, const std::string& name) {
    const unsigned n = rt.getPortCount();
    for (unsigned i = 0; i < n; ++i)
        if (rt.getPortName(i) == name) return long(i);
    return -1;
}

class AlsaBackend final : public Backend {
public:
    AlsaBackend() { sem_init(&wake_, 0, 0); }
    ~AlsaBackend() override {
        Shutdown();
        sem_destroy(&wake_);
    }

    bool Start();

    Api api() const noexcept override { return Api::kAlsa; }
    bool Alive() const noexcept override { return running_.load(std::memory_order_acquire); }
    uint64_t ListGeneration() const noexcept override { return 0; }  // no notices: refreshed by age
    OutPort* Mapper() noexcept override { return mapper_.alsa.load() ? &mapper_ : nullptr; }
    bool List(std::vector<std::string>* outputs, std::vector<std::string>* inputs) override;

    uint32_t OpenOutput(OutPort& port, size_t slot, const std::string& target) override;
    void CloseOutput(OutPort& port) noexcept override;
    uint32_t OpenInput(InPort& port, size_t slot, const std::string& source) override;
    void CloseInput(InPort& port) noexcept override;

    uint64_t NowUs() const noexcept override { return ClockUs(CLOCK_MONOTONIC); }
    void Kick() noexcept override { sem_post(&wake_); }
    void Shutdown() noexcept override;

private:
    static void Nap() noexcept {
        const timespec ts{0, 200'000};
        nanosleep(&ts, nullptr);
    }

    // RtMidi's input thread.
    static void Received(double, std::vector<unsigned char>* bytes, void* arg);
    // Returns once the sender has finished every round begun before the call.
    void WaitRound() noexcept;
    void SenderLoop() noexcept;
    static void Drain(OutPort& port) noexcept;

    std::unique_ptr<RtMidiOut> listOut_;
    std::unique_ptr<RtMidiIn> listIn_;
    std::unique_ptr<RtMidiOut> mapperOut_;
    std::unique_ptr<RtMidiIn> inputs_[kMaxInputs];
    OutPort mapper_;
    std::thread sender_;
    sem_t wake_;
    std::atomic<bool> running_{true};
    std::atomic<uint64_t> roundBegin_{0};
    std::atomic<uint64_t> roundEnd_{0};
};

}  // namespace timer::posix::midi::alsa

#endif
