// The ALSA sequencer backend, through RtMidi: used when no JACK server runs
// and the sequencer device exists.
//
// Every RtMidi object of ours is a sequencer client named "TIMER"; ports of
// clients of that name are therefore never listed as devices.  Sends are
// written out by one sender thread (RtMidi's objects are not safe for
// several senders at once); received messages are stamped on RtMidi's
// input thread and handed to the dispatcher.
#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "platform/posix/midi_internal.h"

#if defined(TIMER_HAVE_RTMIDI) && __has_include(<RtMidi.h>)
#include <RtMidi.h>
#define TIMER_ALSA_RTMIDI 1
#endif

namespace timer::posix::midi {

#if defined(TIMER_ALSA_RTMIDI) && defined(__LINUX_ALSA__)

namespace {

void SilentError(RtMidiError::Type, const std::string&, void*) {}

// Index of the RtMidi port of that full name, or -1.
template <typename R>
long IndexOf(R& rt, const std::string& name) {
    const unsigned n = rt.getPortCount();
    for (unsigned i = 0; i < n; ++i)
        if (rt.getPortName(i) == name) return long(i);
    return -1;
}

template <typename R>
void ListPorts(R& rt, std::vector<std::string>* out) {
    out->clear();
    const std::string ours = std::string(kClientName) + ":";
    const unsigned n = rt.getPortCount();
    for (unsigned i = 0; i < n; ++i) {
        std::string name = rt.getPortName(i);
        if (name.compare(0, ours.size(), ours) != 0) out->push_back(std::move(name));
    }
    std::sort(out->begin(), out->end());
}

class AlsaBackend final : public Backend {
public:
    AlsaBackend() { sem_init(&wake_, 0, 0); }
    ~AlsaBackend() override {
        Shutdown();
        sem_destroy(&wake_);
    }

    bool Start() {
        listOut_ = std::make_unique<RtMidiOut>(RtMidi::LINUX_ALSA, kClientName);
        listOut_->setErrorCallback(SilentError);
        listIn_ = std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, kClientName);
        listIn_->setErrorCallback(SilentError);
        mapperOut_ = std::make_unique<RtMidiOut>(RtMidi::LINUX_ALSA, kClientName);
        mapperOut_->setErrorCallback(SilentError);
        mapperOut_->openVirtualPort(kMapperPortName);
        mapper_.queue = std::make_unique<MpscQueue<OutEvent>>(kOutQueueSize);
        mapper_.alsa.store(mapperOut_.get());
        sender_ = std::thread([this] { SenderLoop(); });
        return true;
    }

    Api api() const noexcept override { return Api::kAlsa; }
    bool Alive() const noexcept override { return running_.load(std::memory_order_acquire); }
    uint64_t ListGeneration() const noexcept override { return 0; }  // no notices: refreshed by age
    OutPort* Mapper() noexcept override { return mapper_.alsa.load() ? &mapper_ : nullptr; }

    bool List(std::vector<std::string>* outputs, std::vector<std::string>* inputs) override {
        ListPorts(*listOut_, outputs);
        ListPorts(*listIn_, inputs);
        return true;
    }

    uint32_t OpenOutput(OutPort& port, size_t slot, const std::string& target) override {
        auto out = std::make_unique<RtMidiOut>(RtMidi::LINUX_ALSA, kClientName);
        out->setErrorCallback(SilentError);
        const long i = IndexOf(*out, target);
        if (i < 0) return MMSYSERR_BADDEVICEID;
        out->openPort(unsigned(i), "out " + std::to_string(slot + 1));
        if (!port.queue) {
            port.queue = std::make_unique<MpscQueue<OutEvent>>(kOutQueueSize);
        } else {
            while (port.queue->Front()) port.queue->Pop();
        }
        port.alsa.store(out.release(), std::memory_order_release);
        return MMSYSERR_NOERROR;
    }

    void CloseOutput(OutPort& port) noexcept override {
        auto* out = static_cast<RtMidiOut*>(port.alsa.load());
        if (!out) return;
        const uint64_t deadline = ClockUs(CLOCK_MONOTONIC) + 500'000;
        while (!port.queue->Drained() && ClockUs(CLOCK_MONOTONIC) < deadline) {
            Kick();
            Nap();
        }
        port.alsa.store(nullptr, std::memory_order_seq_cst);
        WaitRound();
        try {
            delete out;
        } catch (...) {
        }
    }

    uint32_t OpenInput(InPort& port, size_t slot, const std::string& source) override {
        auto in = std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, kClientName);
        in->setErrorCallback(SilentError);
        in->ignoreTypes(true, false, false);  // system-exclusive is never passed on
        const long i = IndexOf(*in, source);
        if (i < 0) return MMSYSERR_BADDEVICEID;
        port.handle.store(0);
        in->setCallback(&AlsaBackend::Received, &port);
        in->openPort(unsigned(i), "in " + std::to_string(slot + 1));
        inputs_[slot] = std::move(in);
        return MMSYSERR_NOERROR;
    }

    void CloseInput(InPort& port) noexcept override {
        for (size_t i = 0; i < kMaxInputs; ++i) {
            if (&InputPort(i) != &port || !inputs_[i]) continue;
            try {
                inputs_[i]->closePort();  // joins RtMidi's input thread
            } catch (...) {
            }
            inputs_[i].reset();
        }
    }

    uint64_t NowUs() const noexcept override { return ClockUs(CLOCK_MONOTONIC); }
    void Kick() noexcept override { sem_post(&wake_); }

    void Shutdown() noexcept override {
        if (!running_.exchange(false)) return;
        sem_post(&wake_);
        if (sender_.joinable()) sender_.join();
        mapper_.alsa.store(nullptr);
        for (size_t i = 0; i < kMaxOutputs; ++i) {
            void* out = DevicePort(i).alsa.exchange(nullptr);
            if (out) delete static_cast<RtMidiOut*>(out);
        }
        for (auto& in : inputs_) in.reset();
        mapperOut_.reset();
        listOut_.reset();
        listIn_.reset();
    }

private:
    static void Nap() noexcept {
        const timespec ts{0, 200'000};
        nanosleep(&ts, nullptr);
    }

    // RtMidi's input thread.
    static void Received(double, std::vector<unsigned char>* bytes, void* arg) {
        auto* port = static_cast<InPort*>(arg);
        const uint32_t handle = port->handle.load(std::memory_order_acquire);
        uint32_t message;
        if (handle == 0 || !bytes || !PackShortMessage(bytes->data(), bytes->size(), &message)) return;
        if (PushInput(InEvent{handle, message, ClockUs(CLOCK_MONOTONIC)})) WakeDispatcher();
    }

    // Returns once the sender has finished every round begun before the call.
    void WaitRound() noexcept {
        const uint64_t begun = roundBegin_.load(std::memory_order_seq_cst);
        const uint64_t deadline = ClockUs(CLOCK_MONOTONIC) + 250'000;
        while (roundEnd_.load(std::memory_order_acquire) < begun && ClockUs(CLOCK_MONOTONIC) < deadline)
            Nap();
    }

    void SenderLoop() noexcept {
        while (running_.load(std::memory_order_acquire)) {
            while (sem_wait(&wake_) != 0 && errno == EINTR) {
            }
            const uint64_t round = roundBegin_.fetch_add(1, std::memory_order_seq_cst) + 1;
            Drain(mapper_);
            for (size_t i = 0; i < kMaxOutputs; ++i) Drain(DevicePort(i));
            roundEnd_.store(round, std::memory_order_release);
        }
    }

    static void Drain(OutPort& port) noexcept {
        auto* out = static_cast<RtMidiOut*>(port.alsa.load(std::memory_order_acquire));
        if (!out) return;
        while (const OutEvent* e = port.queue->Front()) {
            unsigned char bytes[3];
            const uint32_t n = ShortMessageLength(e->message);
            for (uint32_t k = 0; k < n; ++k) bytes[k] = static_cast<unsigned char>(e->message >> (8 * k));
            port.queue->Pop();
            try {
                out->sendMessage(bytes, n);
            } catch (...) {
            }
        }
    }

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

}  // namespace

std::unique_ptr<Backend> OpenAlsaBackend() {
    // Without the sequencer device RtMidi throws after alsa-lib printed its
    // complaint; do not ask it then.
    if (access("/dev/snd/seq", R_OK | W_OK) != 0) return nullptr;
    try {
        auto b = std::make_unique<AlsaBackend>();
        if (!b->Start()) return nullptr;
        return b;
    } catch (...) {
        return nullptr;
    }
}

#else

std::unique_ptr<Backend> OpenAlsaBackend() {
    return nullptr;
}

#endif

}  // namespace timer::posix::midi
