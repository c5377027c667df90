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
//   closer:  h = exchange(handle, null); if (!h) done;
//            e = epoch++; wait until senders[e&1] == 0; close(h);
//
// The sender's count and its second look at the epoch, and the closer's
// increment of the epoch and its look at the count, are sequentially
// consistent: a store followed by a load of another word on each side,
// which no weaker order keeps from passing each other.  So they fall in one
// total order.  A sender that counted itself under the old epoch did so
// before the closer's increment of the epoch, so the closer waits for it.  A
// sender under the new epoch passed its check after that increment, which
// comes after the exchange, so its load of the handle finds null (or a
// handle installed later) and never the one being closed.  The closer thus
// waits only for the sends already in flight when it emptied the slot; new
// senders count under the other parity, so a busy sender cannot hold a close
// off.  Closers of one slot do not take turns: a second closer finds the
// slot empty and has nothing to do, and a closer of a handle installed since
// may share its parity with an earlier close still waiting, which only
// makes one of them wait a little longer.  Taking turns would let a close
// from inside a send wait for a closer on another thread that waits for
// that very send.
//
// The sender's cost is a few atomic operations and a look-up of its thread
// mark; it takes no lock and never waits (it retries only if a close flips
// the epoch in the same instant).  Only one closer gets the handle out of
// the exchange, so two threads closing the same port cannot close it twice;
// a handle is only put into an empty slot (compare-exchange), so two
// threads opening the same port at once install one handle and the loser
// closes its own.
//
// Closing from inside a callback.  A custom procedure may close any port
// (DisableSound, a port command, BeforeFreeDll) while sends are in flight
// on it, its own among them or another thread's that may itself be waiting
// in a callback.  Such a close must not wait: it empties the slot and flips
// the epoch as any closer does, then leaves the handle in the slot's list
// of deferred closes for that parity.  Whoever brings the parity's count to
// zero (the last sender as it leaves, or the closer itself when the count
// is already zero) takes the whole list and closes it; a list taken while
// the count is up again (a later close reused the parity) goes back.  Each
// handle leaves the list in one exchange, so it is closed exactly once
// however many nested closes reach it.  Only a thread outside every
// callback (InsideCallback) waits for the senders in flight, sleeping (the
// platform's waitPause), so that it may close the device before it returns.
#include "midiout/port_slots.h"

#include <atomic>

#include "engine/platform.h"
#include "engine/state.h"
#include "engine/thread_marks.h"
#include "midiout/device_layer.h"

namespace timer {

namespace {

void CloseTaken(MidiOutHandle* h, bool reset) noexcept {
    if (reset) DeviceReset(h);
    DeviceClose(h);
}

// Closes the handles left in the list of `parity` once no sender counted
// under it is in flight.  Tick: yes (closes devices only when a callback
// asked for it).
void FinishDeferredCloses(PortSlot& slot, uint32_t parity) noexcept {
    std::atomic<MidiOutHandle*>& head = slot.deferred[parity];
    for (;;) {
        MidiOutHandle* list = head.exchange(nullptr, std::memory_order_seq_cst);
        if (!list) return;
        if (slot.senders[parity].load(std::memory_order_seq_cst) == 0) {
            while (list) {
                MidiOutHandle* next = list->NextDeferred;
                CloseTaken(list, list->DeferredReset);
                list = next;
            }
            continue;  // a close meanwhile may have left more
        }
        // Senders again: the list goes back for the last of them.
        MidiOutHandle* tail = list;
        while (tail->NextDeferred) tail = tail->NextDeferred;
        MidiOutHandle* old = head.load(std::memory_order_seq_cst);
        do {
            tail->NextDeferred = old;
        } while (!head.compare_exchange_weak(old, list, std::memory_order_seq_cst));
        if (slot.senders[parity].load(std::memory_order_seq_cst) != 0) return;
    }
}

// One sender fewer under `parity`; the last one finishes what was left.
// Tick: yes.
void LeaveSlot(PortSlot& slot, uint32_t parity) noexcept {
    if (slot.senders[parity].fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        slot.deferred[parity].load(std::memory_order_seq_cst) != nullptr) {
        FinishDeferredCloses(slot, parity);
    }
}

// Announces a sender on the slot for the lifetime of the object; the
// thread's mark says it is inside a send.
class SlotUse {
public:
    SlotUse(PortSlot& slot) noexcept : slot_(slot), mark_(AcquireMark()) {
        for (;;) {
            // Relaxed: only a guess of the parity, which the second look
            // below confirms.
            parity_ = slot_.epoch.load(std::memory_order_relaxed) & 1u;
            // Sequentially consistent, both: the closer's pair, the other
            // way round (see the top of the file).
            slot_.senders[parity_].fetch_add(1, std::memory_order_seq_cst);
            if ((slot_.epoch.load(std::memory_order_seq_cst) & 1u) == parity_) break;
            LeaveSlot(slot_, parity_);
        }
        handle_ = slot_.handle.load(std::memory_order_seq_cst);
    }
    ~SlotUse() {
        LeaveSlot(slot_, parity_);
        ReleaseMark(mark_);
    }
    SlotUse(const SlotUse&) = delete;
    SlotUse& operator=(const SlotUse&) = delete;
    MidiOutHandle* handle() const noexcept { return handle_; }

private:
    PortSlot& slot_;
    ThreadMark* mark_;
    uint32_t parity_ = 0;
    MidiOutHandle* handle_;
};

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
    // Relaxed: a snapshot; nothing is read through the handle.
    return port < kPortCount && g.OutPorts[port].handle.load(std::memory_order_relaxed) != nullptr;
}

bool InstallPortHandle(uint32_t port, MidiOutHandle* h) noexcept {
    if (port >= kPortCount || !h) return false;
    MidiOutHandle* expected = nullptr;
    // Release: publishes the opened record to the senders' acquire; a
    // failure reads nothing through the slot (relaxed).
    return g.OutPorts[port].handle.compare_exchange_strong(expected, h, std::memory_order_release,
                                                           std::memory_order_relaxed);
}

void ClosePortHandle(uint32_t port, bool reset) noexcept {
    if (port >= kPortCount) return;
    PortSlot& slot = g.OutPorts[port];
    // Acquire: the record that the open published.  The epoch increment
    // after it is sequentially consistent, so no sender's look passes it.
    MidiOutHandle* h = slot.handle.exchange(nullptr, std::memory_order_acquire);
    if (!h) return;
    const uint32_t parity = slot.epoch.fetch_add(1, std::memory_order_seq_cst) & 1u;
    if (!InsideCallback()) {
        SleepingWait wait;
        while (slot.senders[parity].load(std::memory_order_seq_cst) != 0) wait.Pause();
        CloseTaken(h, reset);
        FinishDeferredCloses(slot, parity);
        return;
    }
    h->DeferredReset = reset;
    MidiOutHandle* old = slot.deferred[parity].load(std::memory_order_seq_cst);
    do {
        h->NextDeferred = old;
    } while (!slot.deferred[parity].compare_exchange_weak(old, h, std::memory_order_seq_cst));
    if (slot.senders[parity].load(std::memory_order_seq_cst) == 0) FinishDeferredCloses(slot, parity);
}

}  // namespace timer
