// The ALSA backend's inputs: an RtMidi input per open input; its thread
// stamps what arrives and hands it to the dispatcher.
#include <string>

#include "platform/posix/alsa/internal.h"
#include "platform/posix/short_message.h"

#if defined(TIMER_ALSA_BACKEND)

namespace timer::posix::midi::alsa {

uint32_t AlsaBackend::OpenInput(InPort& port, size_t slot, const std::string& source) {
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

void AlsaBackend::CloseInput(InPort& port) noexcept {
    for (size_t i = 0; i < kMaxInputs; ++i) {
        if (&InputPort(i) != &port || !inputs_[i]) continue;
        try {
            inputs_[i]->closePort();  // joins RtMidi's input thread
        } catch (...) {
        }
        inputs_[i].reset();
    }
}

void AlsaBackend::Received(double, std::vector<unsigned char>* bytes, void* arg) {
    auto* port = static_cast<InPort*>(arg);
    const uint32_t handle = port->handle.load(std::memory_order_acquire);
    uint32_t message;
    if (handle == 0 || !bytes || !PackShortMessage(bytes->data(), bytes->size(), &message)) return;
    if (PushInput(InEvent{handle, message, ClockUs(CLOCK_MONOTONIC)})) WakeDispatcher();
}

}  // namespace timer::posix::midi::alsa

#endif
