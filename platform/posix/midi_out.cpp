// System MIDI outputs: handles, sends, reset and volume.
//
// Handles are those of handle_registry.h.  Sends take no lock: a sender
// announces itself in the handle's user count, and a close waits for the
// count to drop before it takes the port down.
#include <sched.h>

#include <cstring>
#include <new>
#include <string>

#include "platform/posix/backend.h"
#include "platform/posix/handle_registry.h"
#include "platform/posix/internal.h"
#include "platform/posix/midi_mapper.h"
#include "platform/posix/midi_system.h"
#include "platform/posix/note_set.h"
#include "platform/posix/short_message.h"

namespace timer::posix {

namespace midi {

OutPort& DevicePort(size_t slot) noexcept {
    // Never freed: a backend's thread may look at a port while the library
    // unloads.
    static OutPort* ports = new OutPort[kMaxOutputs];
    return ports[slot];
}

namespace {
std::atomic<SysexBlock*> gRetired{nullptr};

// What the backends wrote out, freed by a sender.
void FreeRetired() noexcept {
    SysexBlock* b = gRetired.exchange(nullptr, std::memory_order_acquire);
    while (b) {
        SysexBlock* next = b->next;
        ::operator delete(b);
        b = next;
    }
}
}  // namespace

void RetireSysex(SysexBlock* block) noexcept {
    if (!block) return;
    SysexBlock* head = gRetired.load(std::memory_order_relaxed);
    do {
        block->next = head;
    } while (
        !gRetired.compare_exchange_weak(head, block, std::memory_order_release, std::memory_order_relaxed));
}

void DiscardQueued(OutQueue& queue) noexcept {
    while (const OutEvent* e = queue.Front()) {
        SysexBlock* b = e->sysex;
        queue.Pop();
        RetireSysex(b);
    }
}

}  // namespace midi

using namespace midi;

namespace {

constexpr uint32_t kOutTag = 0xA0000000u;

struct OutHandle {
    std::atomic<uint32_t> users{0};  // senders inside
    Backend* backend = nullptr;
    OutPort* port = nullptr;
    bool mapper = false;
    uintptr_t callback = 0;
    uintptr_t instance = 0;
    NoteSet notes;
    // Channels (bit n) silenced since they last sounded, which a reset
    // leaves alone, and channels whose sustain pedal is down.
    std::atomic<uint32_t> quiet{0};
    std::atomic<uint32_t> pedal{0};
    char name[MAXPNAMELEN] = {};
};

using Registry = HandleRegistry<OutHandle, kMaxOutputs>;

Registry& Handles() noexcept {
    static Registry* handles = new Registry(kOutTag);  // never freed, as the ports
    return *handles;
}

// The open handle of that value, announced as a user; null if none.
// Tick: yes.
OutHandle* Enter(uintptr_t value) noexcept {
    Registry::Ref ref;
    OutHandle* h = Handles().Find(value, &ref);
    if (!h) return nullptr;
    h->users.fetch_add(1, std::memory_order_seq_cst);
    if (!Handles().IsOpen(ref, std::memory_order_seq_cst)) {
        h->users.fetch_sub(1, std::memory_order_release);
        return nullptr;
    }
    return h;
}

// Tick: yes.
void Leave(OutHandle* h) noexcept {
    h->users.fetch_sub(1, std::memory_order_release);
}

// The message cut to its length, data bytes kept below 0x80.  Tick: yes.
uint32_t Normalise(uint32_t message, uint32_t length) noexcept {
    uint32_t m = message & 0xFF;
    if (length > 1) m |= message & 0x7F00;
    if (length > 2) m |= message & 0x7F0000;
    return m;
}

constexpr uint64_t kFollowedStampRoomUs = 1000;

// The stamp of a send made now on the calling thread (see OutEvent): in an
// input callback the input's arrival, so that echo and thru keep the
// player's timing; on a timer tick the time it gave its sends, or, when it
// woke in time, the millisecond it serves, not the wake-up's lateness; else
// now.  Tick: yes.
OutEvent Stamped(const OutHandle& h, uint32_t m) noexcept {
    if (const Arrival* a = CurrentArrival(); a && a->backend == h.backend)
        return OutEvent{m, a->timeUs, a->frame, a->atFrame};
    const uint64_t now = h.backend->NowUs();
    if (const uint64_t stampUs = CurrentSendStampUs()) {
        // The time the tick gave its sends (following a master's clock).  It
        // is past by up to a tick when the send is made, where a due time is
        // past by a wake-up's lateness only: a millisecond of room keeps the
        // backend's fixed latency after the stamp from running out.
        const uint64_t clock = ClockUs(CLOCK_MONOTONIC);
        if (stampUs <= clock && clock - stampUs < now)
            return OutEvent{m, now - (clock - stampUs) + kFollowedStampRoomUs};
    }
    if (const int64_t dueNs = CurrentDueNs()) {
        const int64_t late = int64_t(ClockUs(CLOCK_MONOTONIC)) - dueNs / 1000;
        if (late >= 0 && uint64_t(late) < now) return OutEvent{m, now - uint64_t(late)};
    }
    return OutEvent{m, now};
}

// Follows what a sent message does to its channel's silence: a channel is
// quiet after All Notes Off with the sustain pedal up, until a note or a
// holding pedal sounds on it again.  Tick: yes.
void TrackQuiet(OutHandle& h, uint32_t m) noexcept {
    const uint32_t kind = m & 0xF0, bit = 1u << (m & 0x0F);
    const uint32_t d1 = (m >> 8) & 0x7F, d2 = (m >> 16) & 0x7F;
    if (kind == 0x90 && d2 != 0) {
        h.quiet.fetch_and(~bit, std::memory_order_relaxed);
    } else if (kind == 0xB0 && d1 == 64) {
        if (d2 >= 64) {
            h.pedal.fetch_or(bit, std::memory_order_relaxed);
            h.quiet.fetch_and(~bit, std::memory_order_relaxed);
        } else {
            h.pedal.fetch_and(~bit, std::memory_order_relaxed);
        }
    } else if (kind == 0xB0 && d1 == 66 && d2 >= 64) {  // sostenuto holds notes too
        h.quiet.fetch_and(~bit, std::memory_order_relaxed);
    } else if (kind == 0xB0 && d1 == 123 && !(h.pedal.load(std::memory_order_relaxed) & bit)) {
        // The device let go of every note of the channel.
        h.notes.Take(m & 0x0F, 0);
        h.notes.Take(m & 0x0F, 1);
        h.quiet.fetch_or(bit, std::memory_order_relaxed);
    }
}

// Tick: yes.
uint32_t Send(OutHandle& h, uint32_t message) noexcept {
    const uint32_t length = ShortMessageLength(message);
    if (length == 0) return MMSYSERR_NOERROR;  // no status byte: nothing to send
    if (!h.backend->Alive()) return MMSYSERR_NODRIVER;
    const uint32_t m = Normalise(message, length);
    if (!h.port->queue->Push(Stamped(h, m))) return kNotReady;
    TrackNote(h.notes, m);
    TrackQuiet(h, m);
    return MMSYSERR_NOERROR;
}

void Notify(OutHandle& h, uintptr_t value, uint32_t message) noexcept {
    if (!h.callback) return;
    reinterpret_cast<MidiInCallback>(h.callback)(reinterpret_cast<HMIDIIN>(value), message, h.instance, 0, 0);
}

}  // namespace

uint32_t MidiOutGetNumDevs() noexcept {
    return OutputDeviceCount();
}

uint32_t MidiOutGetDevCaps(uintptr_t idOrHandle, MIDIOUTCAPSA* caps, uint32_t capsSize) noexcept {
    if (!caps) return MMSYSERR_INVALPARAM;
    try {
        MIDIOUTCAPSA c;
        if (OutHandle* h = Enter(idOrHandle)) {
            DescribeOutput(&c, h->name, h->mapper);
            Leave(h);
            return CopyCaps(c, caps, capsSize);
        }
        SystemLock guard;
        if (IsMapperValue(idOrHandle)) {
            Backend* b;
            OutPort* port;
            if (const uint32_t r = FindMapper(&b, &port)) return r;
            DescribeOutput(&c, kMapperPortName, true);
            return CopyCaps(c, caps, capsSize);
        }
        const DeviceLists& lists = Devices();
        if (idOrHandle >= lists.outputs.size()) return MMSYSERR_BADDEVICEID;
        DescribeOutput(&c, lists.outputs[idOrHandle], false);
        return CopyCaps(c, caps, capsSize);
    } catch (...) {
        return CurrentExceptionCode();
    }
}

uint32_t MidiOutOpen(uintptr_t* handle, uint32_t id, uintptr_t callback, uintptr_t instance,
                     uint32_t flags) noexcept {
    if (!handle) return MMSYSERR_INVALPARAM;
    *handle = 0;
    const uint32_t type = flags & kCallbackTypeMask;
    if (type != kCallbackNull && type != CALLBACK_FUNCTION) return kInvalFlag;
    uintptr_t value = 0;
    OutHandle* opened = nullptr;
    try {
        SystemLock guard;
        Registry& all = Handles();
        const size_t slot = all.FreeSlot();

        Backend* b = nullptr;
        OutPort* port = nullptr;
        std::string name;
        const bool mapper = id == MIDI_MAPPER;
        if (mapper) {
            if (const uint32_t r = FindMapper(&b, &port)) return r;
            name = kMapperPortName;
        } else {
            const DeviceLists& lists = Devices();
            if (id >= lists.outputs.size()) return MMSYSERR_BADDEVICEID;
            b = CurrentBackend();
            name = lists.outputs[id];
        }
        if (slot == kMaxOutputs) return MMSYSERR_NOMEM;  // no room for another handle
        OutHandle& h = all[slot];
        if (!mapper) {
            port = &DevicePort(slot);
            if (const uint32_t r = b->OpenOutput(*port, slot, name)) return r;
        }
        h.backend = b;
        h.port = port;
        h.mapper = mapper;
        h.callback = type == CALLBACK_FUNCTION ? callback : 0;
        h.instance = instance;
        h.notes.Clear();
        h.quiet.store(0);
        h.pedal.store(0);
        CopyName(h.name, name);
        value = all.Open(slot);
        opened = &h;
    } catch (...) {
        return CurrentExceptionCode();
    }
    *handle = value;
    Notify(*opened, value, kMomOpen);
    return MMSYSERR_NOERROR;
}

// Waits (boundedly) for what was sent to go out and for the backend's
// thread to let go of the port: not for the real-time path.
uint32_t MidiOutClose(uintptr_t handle) noexcept {
    Registry::Ref ref;
    if (!Handles().Decode(handle, &ref)) return MMSYSERR_INVALHANDLE;
    OutHandle& h = Handles()[ref.slot];
    try {
        SystemLock guard;
        if (!Handles().BeginClose(ref)) return MMSYSERR_INVALHANDLE;
        // Senders are brief (a queue push); wait them out.
        while (h.users.load(std::memory_order_seq_cst) != 0) sched_yield();
        if (!h.mapper) h.backend->CloseOutput(*h.port);
    } catch (...) {
        // The lock could not be taken: nothing was changed.
        return CurrentExceptionCode();
    }
    Notify(h, handle, kMomClose);
    h.notes.Clear();
    Handles().EndClose(ref);
    return MMSYSERR_NOERROR;
}

// Queues the silence; the port writes it out.  Tick: yes.
uint32_t MidiOutReset(uintptr_t handle) noexcept {
    OutHandle* h = Enter(handle);
    if (!h) return MMSYSERR_INVALHANDLE;
    uint32_t result = MMSYSERR_NOERROR;
    if (!h->backend->Alive()) {
        result = MMSYSERR_NODRIVER;
    } else {
        // Channels the caller has just silenced (as a stop does before its
        // reset) are not silenced twice.
        const uint32_t quiet = h->quiet.exchange(0xFFFF, std::memory_order_relaxed);
        h->pedal.store(0, std::memory_order_relaxed);
        EmitSilence(h->notes, quiet, [&](uint32_t m) {
            if (!h->port->queue->Push(Stamped(*h, m))) result = kNotReady;
        });
        h->backend->Kick();
    }
    Leave(h);
    return result;
}

// Tick: yes.
uint32_t MidiOutShortMsg(uintptr_t handle, uint32_t message) noexcept {
    OutHandle* h = Enter(handle);
    if (!h) return MMSYSERR_INVALHANDLE;
    const uint32_t result = Send(*h, message);
    if (result == MMSYSERR_NOERROR) h->backend->Kick();
    Leave(h);
    return result;
}

uint32_t MidiOutLongMsg(uintptr_t handle, const uint8_t* bytes, uint32_t length) noexcept {
    FreeRetired();
    OutHandle* h = Enter(handle);
    if (!h) return MMSYSERR_INVALHANDLE;
    uint32_t result = MMSYSERR_NOERROR;
    if (!h->backend->Alive()) {
        result = MMSYSERR_NODRIVER;
    } else if (void* raw = ::operator new(sizeof(SysexBlock) + length, std::nothrow)) {
        auto* block = new (raw) SysexBlock{nullptr, length};
        std::memcpy(block->bytes(), bytes, length);
        OutEvent e = Stamped(*h, 0);
        e.sysex = block;
        if (h->port->queue->Push(e)) {
            h->backend->Kick();
        } else {
            ::operator delete(raw);
            result = kNotReady;
        }
    } else {
        result = MMSYSERR_NOMEM;
    }
    Leave(h);
    return result;
}

// The ports have no volume of their own; refusing it makes the library
// apply its software levels (velocity scaling) instead.  Tick: yes.
uint32_t MidiOutGetVolume(uintptr_t handle, uint32_t*) noexcept {
    OutHandle* h = Enter(handle);
    if (!h) return MMSYSERR_INVALHANDLE;
    Leave(h);
    return MMSYSERR_NOTSUPPORTED;
}

// Tick: yes.
uint32_t MidiOutSetVolume(uintptr_t handle, uint32_t) noexcept {
    OutHandle* h = Enter(handle);
    if (!h) return MMSYSERR_INVALHANDLE;
    Leave(h);
    return MMSYSERR_NOTSUPPORTED;
}

}  // namespace timer::posix
