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
// Closing from inside a send.  A custom send procedure may close its own
// port (DisableSound, a port command, BeforeFreeDll); the send it runs
// inside is one of the senders in flight.  Each sender therefore also
// counts itself in its thread's mark (engine/thread_marks.h), by slot and
// parity, and a closer waits only until the slot's count is down to its own
// thread's.  When that is not zero, the close is left in the mark and the
// outermost of those sends carries it out as it returns: the port is closed
// once the send is over, and nothing is sent on the handle after it.
//
// A closer that waits sleeps (the platform's waitPause), so the senders it
// waits for get the processor even when there is no spare core.
#include "midiout/port_slots.h"

#include <atomic>

#include "engine/platform.h"
#include "engine/state.h"
#include "engine/thread_marks.h"
#include "midiout/device_layer.h"

namespace timer {

namespace {

static_assert(kMarkPorts == kPortCount);

void CloseTaken(MidiOutHandle* h, bool reset) noexcept {
    if (reset) DeviceReset(h);
    DeviceClose(h);
}

// Announces a sender on the slot for the lifetime of the object.
class SlotUse {
public:
    SlotUse(PortSlot& slot, uint32_t port) noexcept : slot_(slot), port_(port), mark_(AcquireMark()) {
        for (;;) {
            // Relaxed: only a guess of the parity, which the second look
            // below confirms.
            parity_ = slot_.epoch.load(std::memory_order_relaxed) & 1u;
            // Sequentially consistent, both: the closer's pair, the other
            // way round (see the top of the file).
            slot_.senders[parity_].fetch_add(1, std::memory_order_seq_cst);
            if ((slot_.epoch.load(std::memory_order_seq_cst) & 1u) == parity_) break;
            // Relaxed: this sender has used nothing yet.
            slot_.senders[parity_].fetch_sub(1, std::memory_order_relaxed);
        }
        if (mark_) ++mark_->sends[port_][parity_];
        // Acquire: the record behind the handle, published by the open's
        // compare-exchange.  A close whose epoch increment the look above
        // read emptied the slot before it, so this finds null or newer.
        handle_ = slot_.handle.load(std::memory_order_acquire);
    }
    ~SlotUse() {
        // Release: the send is over before a closer that sees the count
        // fall closes the handle.
        slot_.senders[parity_].fetch_sub(1, std::memory_order_release);
        if (mark_) {
            MidiOutHandle* deferred = nullptr;
            if (--mark_->sends[port_][parity_] == 0) {
                deferred = mark_->deferredClose[port_][parity_];
                mark_->deferredClose[port_][parity_] = nullptr;
            }
            // A close asked for from inside this send: the send is over now.
            if (deferred) CloseTaken(deferred, mark_->deferredReset[port_][parity_]);
            ReleaseMark(mark_);
        }
    }
    SlotUse(const SlotUse&) = delete;
    SlotUse& operator=(const SlotUse&) = delete;
    MidiOutHandle* handle() const noexcept { return handle_; }

private:
    PortSlot& slot_;
    uint32_t port_;
    ThreadMark* mark_;
    uint32_t parity_ = 0;
    MidiOutHandle* handle_;
};

}  // namespace

// Tick: yes.
uint32_t SendToPort(uint32_t port, uint32_t message) noexcept {
    if (port >= kPortCount) return kSlotEmpty;
    SlotUse use(g.OutPorts[port], port);
    return use.handle() ? DeviceShortMsg(use.handle(), message) : kSlotEmpty;
}

// Tick: yes.
uint32_t SetPortVolume(uint32_t port, uint32_t volume) noexcept {
    if (port >= kPortCount) return kSlotEmpty;
    SlotUse use(g.OutPorts[port], port);
    return use.handle() ? DeviceSetVolume(use.handle(), volume) : kSlotEmpty;
}

// Tick: yes.
uint32_t GetPortVolume(uint32_t port, DWORD* volume) noexcept {
    if (port >= kPortCount) return kSlotEmpty;
    SlotUse use(g.OutPorts[port], port);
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
    ThreadMark* own = OwnMark();
    const uint32_t mine = own ? own->sends[port][parity] : 0;
    SleepingWait wait;
    // Sequentially consistent: the second half of the closer's pair; it
    // also acquires the ends of the sends it waits for.
    while (slot.senders[parity].load(std::memory_order_seq_cst) > mine) wait.Pause();
    if (mine == 0) {
        CloseTaken(h, reset);
        return;
    }
    // Inside a send on this very handle: its outermost one closes it.  A
    // close already left there (ports reopened and closed again, nested
    // three deep) goes now: nothing of ours reads a handle once its device
    // procedure has been called.
    if (MidiOutHandle* older = own->deferredClose[port][parity]) {
        CloseTaken(older, own->deferredReset[port][parity]);
    }
    own->deferredClose[port][parity] = h;
    own->deferredReset[port][parity] = reset;
}

}  // namespace timer
