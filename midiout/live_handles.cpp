// The set of live output handles, and the list of every record the layer
// has allocated.
//
// Live handles: every record that MidiOutOpen handed to a caller and
// MidiOutClose has not yet freed.  The exports check each handle they are
// given against this set before they touch it, so a stale or garbage value
// is refused without ever being read through.  The check must be cheap and
// must never wait, so the set is a fixed open-addressing table of atomic
// pointers: a pointer may only sit in the kProbe entries that follow its
// hash, and a lookup reads exactly those entries and nothing else.  Removal
// can then simply clear an entry (no tombstones), and a lookup costs at most
// kProbe atomic loads, with no lock and no allocation.  Insertion happens at
// open, where a record is allocated anyway.
//
// Records: the same kind of table holds every record allocated and not yet
// freed, the library's own port handles included, so that an engine reset
// (tests, the sim) can give them back instead of losing them.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/platform.h"
#include "midiout/device_layer.h"

namespace timer {

namespace {

class PointerTable {
public:
    bool Contains(const void* p) const noexcept {
        if (!Plausible(p)) return false;
        const size_t home = HomeOf(p);
        for (size_t k = 0; k < kProbe; ++k) {
            if (slots_[(home + k) & kMask].load(std::memory_order_acquire) == p) return true;
        }
        return false;
    }
    bool Add(const void* p) noexcept {
        if (!Plausible(p)) return false;
        const size_t home = HomeOf(p);
        for (size_t k = 0; k < kProbe; ++k) {
            const void* expected = nullptr;
            if (slots_[(home + k) & kMask].compare_exchange_strong(expected, p, std::memory_order_acq_rel)) {
                return true;
            }
        }
        return false;
    }
    bool Remove(const void* p) noexcept {
        if (!Plausible(p)) return false;
        const size_t home = HomeOf(p);
        for (size_t k = 0; k < kProbe; ++k) {
            const void* expected = p;
            if (slots_[(home + k) & kMask].compare_exchange_strong(expected, nullptr,
                                                                   std::memory_order_acq_rel)) {
                return true;
            }
        }
        return false;
    }
    // Empties the table, handing every pointer that was in it to f.
    template <class F>
    void Drain(F f) noexcept {
        for (auto& s : slots_) {
            if (const void* p = s.exchange(nullptr, std::memory_order_acq_rel)) f(p);
        }
    }

private:
    static constexpr size_t kBits = 12;
    static constexpr size_t kSize = size_t{1} << kBits;  // 4096 entries
    static constexpr size_t kMask = kSize - 1;
    static constexpr size_t kProbe = 32;

    static size_t HomeOf(const void* p) noexcept {
        // Heap records are at least 8-byte aligned: drop the bits that never
        // vary, then spread the rest (Fibonacci hashing).
        const uint64_t x = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) >> 3;
        return static_cast<size_t>((x * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
    }
    static bool Plausible(const void* p) noexcept {
        const uintptr_t v = reinterpret_cast<uintptr_t>(p);
        return v != 0 && v % alignof(MidiOutHandle) == 0;
    }

    std::atomic<const void*> slots_[kSize] = {};
};

constinit PointerTable liveHandles;
constinit PointerTable records;

}  // namespace

bool IsLiveHandle(const void* p) noexcept {
    return liveHandles.Contains(p);
}
bool AddLiveHandle(const void* p) noexcept {
    return liveHandles.Add(p);
}
bool RemoveLiveHandle(const void* p) noexcept {
    return liveHandles.Remove(p);
}

// A record the table has no room for is only lost at an engine reset.
void NoteRecordAllocated(const void* p) noexcept {
    records.Add(p);
}
void NoteRecordFreed(const void* p) noexcept {
    records.Remove(p);
}

void ResetDeviceLayer() noexcept {
    liveHandles.Drain([](const void*) {});
    records.Drain([](const void* p) { os::RecordFree(const_cast<void*>(p)); });
}

}  // namespace timer
