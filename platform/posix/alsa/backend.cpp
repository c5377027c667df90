// The ALSA backend: the connection and the device lists (see internal.h).
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/posix/alsa/internal.h"

namespace timer::posix::midi {

#if defined(TIMER_ALSA_BACKEND)

namespace alsa {

namespace {

// Lists the port names that an RtMidi output or input client sees, in sorted order; whatever `out`
// held before is dropped, so no ports gives an empty list.
template <typename R>
void ListPorts(R& rt, std::vector<std::string>* out) {
    out->clear();
    // The colon is part of the prefix, so "TIMER:out 1" is left out while a port of a client
    // called "TIMER2" stays in.
    const std::string ours = std::string(kClientName) + ":";
    const unsigned n = rt.getPortCount();
    for (unsigned i = 0; i < n; ++i) {
        std::string name = rt.getPortName(i);
        if (name.compare(0, ours.size(), ours) != 0) out->push_back(std::move(name));
    }
    std::sort(out->begin(), out->end());
}

}  // namespace

bool AlsaBackend::Start() {
    listOut_ = std::make_unique<RtMidiOut>(RtMidi::LINUX_ALSA, kClientName);
    listOut_->setErrorCallback(SilentError);
    listIn_ = std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, kClientName);
    listIn_->setErrorCallback(SilentError);
    mapperOut_ = std::make_unique<RtMidiOut>(RtMidi::LINUX_ALSA, kClientName);
    mapperOut_->setErrorCallback(SilentError);
    mapperOut_->openVirtualPort(kMapperPortName);
    // The queue must exist before the pointer is stored: Drain takes a non-null `alsa` as leave to
    // use `queue` without checking it.
    mapper_.queue = std::make_unique<OutQueue>(kOutQueueSize);
    mapper_.alsa.store(mapperOut_.get());
    // Started last, because the first round already drains mapper_.
    sender_ = std::thread([this] { SenderLoop(); });
    return true;
}

bool AlsaBackend::List(std::vector<std::string>* outputs, std::vector<std::string>* inputs) {
    ListPorts(*listOut_, outputs);
    ListPorts(*listIn_, inputs);
    return true;
}

void AlsaBackend::Shutdown() noexcept {
    // Only the first call gets past this, so the destructor may call Shutdown again after an
    // explicit one.
    if (!running_.exchange(false)) return;
    // The sender may be blocked in sem_wait; this post lets it run one last round and then see
    // running_ false. The join must come before the deletes below, since a round uses these
    // objects.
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

}  // namespace alsa

std::unique_ptr<Backend> OpenAlsaBackend() {
    // Without the sequencer device RtMidi throws after alsa-lib printed its
    // complaint; do not ask it then.
    if (access("/dev/snd/seq", R_OK | W_OK) != 0) return nullptr;
    // An exception thrown by RtMidi ends here as a null result; `b` is destroyed on the way out,
    // and its destructor shuts down whatever Start had already set up.
    try {
        auto b = std::make_unique<alsa::AlsaBackend>();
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
