// The ALSA backend's outputs: an RtMidi output per open output, and the
// sender thread that writes every port's queue out.
#include <cerrno>
#include <string>

#include "platform/posix/alsa/internal.h"
#include "platform/posix/short_message.h"

#if defined(TIMER_ALSA_BACKEND)

namespace timer::posix::midi::alsa {

uint32_t AlsaBackend::OpenOutput(OutPort& port, size_t slot, const std::string& target) {
    auto out = std::make_unique<RtMidiOut>(RtMidi::LINUX_ALSA, kClientName);
    out->setErrorCallback(SilentError);
    const long i = IndexOf(*out, target);
    // A vanished target leaves the port untouched, and out frees the new client on return.
    if (i < 0) return MMSYSERR_BADDEVICEID;
    out->openPort(unsigned(i), "out " + std::to_string(slot + 1));
    if (!port.queue) {
        port.queue = std::make_unique<OutQueue>(kOutQueueSize);
    } else {
        // A kept queue may still hold sends for the previous device. They go before the store
        // below, while Drain still skips this port.
        DiscardQueued(*port.queue);
    }
    // Ownership passes to the port until CloseOutput deletes the object. The release pairs with
    // Drain's acquire, so the sender sees the queue and the opened port.
    port.alsa.store(out.release(), std::memory_order_release);
    return MMSYSERR_NOERROR;
}

void AlsaBackend::CloseOutput(OutPort& port) noexcept {
    auto* out = static_cast<RtMidiOut*>(port.alsa.load());
    if (!out) return;
    const uint64_t deadline = ClockUs(CLOCK_MONOTONIC) + 500'000;
    while (!port.queue->Drained() && ClockUs(CLOCK_MONOTONIC) < deadline) {
        Kick();
        Nap();
    }
    port.alsa.store(nullptr, std::memory_order_seq_cst);
    // An empty queue is not enough to delete out: Drain pops an event before sending it, so the
    // last one may still be inside sendMessage.
    WaitRound();
    try {
        delete out;
    } catch (...) {
    }
}

void AlsaBackend::WaitRound() noexcept {
    // With begun = 7 this waits until roundEnd_ reaches 7, for at most 250 ms; an idle sender has
    // both counters equal and costs no wait.
    const uint64_t begun = roundBegin_.load(std::memory_order_seq_cst);
    const uint64_t deadline = ClockUs(CLOCK_MONOTONIC) + 250'000;
    while (roundEnd_.load(std::memory_order_acquire) < begun && ClockUs(CLOCK_MONOTONIC) < deadline) Nap();
}

void AlsaBackend::SenderLoop() noexcept {
    while (running_.load(std::memory_order_acquire)) {
        // A signal can interrupt the wait; only a real post starts a round.
        while (sem_wait(&wake_) != 0 && errno == EINTR) {
        }
        const uint64_t round = roundBegin_.fetch_add(1, std::memory_order_seq_cst) + 1;
        Drain(mapper_);
        for (size_t i = 0; i < kMaxOutputs; ++i) Drain(DevicePort(i));
        roundEnd_.store(round, std::memory_order_release);
    }
}

void AlsaBackend::Drain(OutPort& port) noexcept {
    auto* out = static_cast<RtMidiOut*>(port.alsa.load(std::memory_order_acquire));
    if (!out) return;
    while (const OutEvent* e = port.queue->Front()) {
        if (SysexBlock* sysex = e->sysex) {
            port.queue->Pop();
            try {
                out->sendMessage(sysex->bytes(), sysex->length);
            } catch (...) {
            }
            RetireSysex(sysex);
            continue;
        }
        unsigned char bytes[3];
        const uint32_t n = ShortMessageLength(e->message);
        // Lowest byte first: 0x007F3C90 with n = 3 gives 90 3C 7F. Copied before Pop, since e
        // points into the queue.
        for (uint32_t k = 0; k < n; ++k) bytes[k] = static_cast<unsigned char>(e->message >> (8 * k));
        port.queue->Pop();
        try {
            out->sendMessage(bytes, n);
        } catch (...) {
        }
    }
}

}  // namespace timer::posix::midi::alsa

#endif
