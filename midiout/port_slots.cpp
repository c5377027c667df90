// Sending through the OutPorts slots while other threads open and close them.
//
// Who meets here: the timer thread (played events, clicks) and the MIDI-input
// thread (thru, echo) send through the slots; the host's thread, or the timer
// thread carrying out a command, opens and closes the ports.  A sender must
// never wait for an open or a close, and no sender may use a handle once its
// record has been freed.
//
// The design, per slot: a handle pointer, an epoch, and two counts of
// senders in flight, one for each parity of the epoch.
//
//   sender:  e = epoch; senders[e&1] += 1; if epoch != e, undo and retry;
//            h = handle; if (h) send(h); senders[e&1] -= 1;
//   closer:  (one closer per slot at a time)
//            h = exchange(handle, null); e = epoch++; wait until senders[e&1] == 0;
//            close(h);
//
// Every one of these operations is sequentially consistent, so they fall in
// one total order.  A sender that counted itself under the old epoch did so
// before the closer's increment of the epoch, so the closer waits for it.  A
// sender under the new epoch passed its check after that increment, which
// comes after the exchange, so its load of the handle finds null (or a
// handle installed later) and never the one being closed.  The closer thus
// waits only for the sends already in flight when it emptied the slot; new
// senders count under the other parity, so a busy sender cannot hold a close
// off.  Closers of one slot take turns, so a closer's parity holds no
// sender of an earlier close.
//
// The sender's cost is a few atomic operations; it takes no lock and never
// waits (it retries only if a close flips the epoch in the same instant).
// Only one closer gets the handle out of the exchange, so two threads
// closing the same port cannot close it twice; a handle is only put into an
// empty slot (compare-exchange), so two threads opening the same port at once
// install one handle and the loser closes its own.  A custom send procedure
// must not close its own port from inside a send: the close would wait for
// that very send.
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
        for (;;) {
            parity_ = slot_.epoch.load(std::memory_order_seq_cst) & 1u;
            slot_.senders[parity_].fetch_add(1, std::memory_order_seq_cst);
            if ((slot_.epoch.load(std::memory_order_seq_cst) & 1u) == parity_) break;
            slot_.senders[parity_].fetch_sub(1, std::memory_order_seq_cst);
        }
        handle_ = slot_.handle.load(std::memory_order_seq_cst);
    }
    ~SlotUse() { slot_.senders[parity_].fetch_sub(1, std::memory_order_seq_cst); }
    SlotUse(const SlotUse&) = delete;
    SlotUse& operator=(const SlotUse&) = delete;
    MidiOutHandle* handle() const noexcept { return handle_; }

private:
    PortSlot& slot_;
    uint32_t parity_ = 0;
    MidiOutHandle* handle_;
};

void Backoff(int& spins) noexcept {
    if (++spins >= 64) std::this_thread::yield();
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
uint32_t GetPortVolume(uint32_t port, DWORD* volume) noexcept {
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
    int spins = 0;
    while (slot.closing.exchange(true, std::memory_order_acquire)) Backoff(spins);
    MidiOutHandle* h = slot.handle.exchange(nullptr, std::memory_order_seq_cst);
    if (h) {
        const uint32_t parity = slot.epoch.fetch_add(1, std::memory_order_seq_cst) & 1u;
        spins = 0;
        while (slot.senders[parity].load(std::memory_order_seq_cst) != 0) Backoff(spins);
    }
    slot.closing.store(false, std::memory_order_release);
    return h;
}

}  // namespace timer
