// Sending through the OutPorts slots while other threads open and close them.
//
// Who meets here: the timer thread (played events, clicks) and the MIDI-input
// thread (thru, echo) send through the slots; the host's thread, or the timer
// thread carrying out a command, opens and closes the ports.  A sender must
// never wait for an open or a close, and no sender may use a handle once its
// record has been freed.
//
// The design, per slot (a handle pointer and a count of senders in flight):
//
//   sender:  senders += 1;  h = handle;  if (h) send(h);  senders -= 1;
//   closer:  h = exchange(handle, null);  wait until senders == 0;  close(h);
//
// Every one of these operations is sequentially consistent, so they fall in
// one total order.  For a sender and a closer of the same slot, either the
// sender's increment comes before the closer reads the count - the closer
// then sees it and waits until that sender has left - or it comes after,
// and then so does the sender's load of the handle, which comes after the
// closer's exchange and finds null (or a handle installed later).  So a
// handle is never closed while a sender that loaded it is still inside.
//
// The sender's cost is two atomic increments and a load; it takes no lock
// and never waits.  The closer waits only for sends already in flight (a
// handful of messages at most: the count drops to 0 between any two sends).
// Only one closer can get the handle out of the exchange, so two threads
// closing the same port at once cannot close it twice; and a handle is only
// put into an empty slot (compare-exchange), so two threads opening the same
// port at once install one handle and the loser closes its own.
#include "midiout/port_slots.h"

#include <atomic>
#include <thread>

#include "engine/state.h"
#include "midiout/device_layer.h"

namespace timer {

namespace {

// Announces a sender on the slot for the lifetime of the object.
class SlotUse {
public:
    explicit SlotUse(PortSlot& slot) noexcept : slot_(slot) {
        slot_.senders.fetch_add(1, std::memory_order_seq_cst);
        handle_ = slot_.handle.load(std::memory_order_seq_cst);
    }
    ~SlotUse() { slot_.senders.fetch_sub(1, std::memory_order_seq_cst); }
    SlotUse(const SlotUse&) = delete;
    SlotUse& operator=(const SlotUse&) = delete;
    MidiOutHandle* handle() const noexcept { return handle_; }

private:
    PortSlot& slot_;
    MidiOutHandle* handle_;
};

void WaitForSenders(PortSlot& slot) noexcept {
    for (int spins = 0; slot.senders.load(std::memory_order_seq_cst) != 0; ++spins) {
        if (spins >= 64) std::this_thread::yield();
    }
}

}  // namespace

// Tick: yes.
uint32_t SendToPort(uint32_t port, uint32_t message) noexcept {
    if (port >= kPortCount) return kSlotEmpty;
    SlotUse use(g.OutPorts[port]);
    return use.handle() ? DeviceShortMsg(use.handle(), message) : kSlotEmpty;
}

// Tick: yes.
uint32_t SetPortVolume(uint32_t port, uint32_t volume) noexcept {
    if (port >= kPortCount) return kSlotEmpty;
    SlotUse use(g.OutPorts[port]);
    return use.handle() ? DeviceSetVolume(use.handle(), volume) : kSlotEmpty;
}

// Tick: yes.
uint32_t GetPortVolume(uint32_t port, uint32_t* volume) noexcept {
    if (port >= kPortCount) return kSlotEmpty;
    SlotUse use(g.OutPorts[port]);
    return use.handle() ? DeviceGetVolume(use.handle(), volume) : kSlotEmpty;
}

// Tick: yes.
bool PortIsOpen(uint32_t port) noexcept {
    return port < kPortCount && g.OutPorts[port].handle.load(std::memory_order_seq_cst) != nullptr;
}

bool InstallPortHandle(uint32_t port, MidiOutHandle* h) noexcept {
    if (port >= kPortCount || !h) return false;
    MidiOutHandle* expected = nullptr;
    return g.OutPorts[port].handle.compare_exchange_strong(expected, h, std::memory_order_seq_cst);
}

MidiOutHandle* TakePortHandle(uint32_t port) noexcept {
    if (port >= kPortCount) return nullptr;
    PortSlot& slot = g.OutPorts[port];
    MidiOutHandle* h = slot.handle.exchange(nullptr, std::memory_order_seq_cst);
    if (h) WaitForSenders(slot);
    return h;
}

}  // namespace timer
