// Which MIDI system is in use, and its device lists.
//
// A running JACK server is preferred (asked with a client of our own that
// never starts a server); else the ALSA sequencer.  A failed probe costs a
// few milliseconds, so it is repeated at most once a second.  When the JACK
// server goes away its backend is closed and the next call probes again;
// handles opened on it then fail with MMSYSERR_NODRIVER.
//
// Device numbers index the lists in the order of the ports' full names, so
// numbering changes only when ports come and go.  The lists are cached:
// JACK tells us when a port appears, goes or is renamed; lists without such
// notices (ALSA) are refreshed when half a second old.
#include "platform/posix/midi_system.h"

#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>

#if defined(TIMER_HAVE_RTMIDI) && __has_include(<RtMidi.h>)
#include <RtMidi.h>
#define TIMER_SYSTEM_RTMIDI 1
#endif

namespace timer::posix::midi {

namespace {

constexpr uint64_t kProbeIntervalUs = 1'000'000;
constexpr uint64_t kUnnoticedMaxAgeUs = 500'000;  // lists of a backend without notices
constexpr uint64_t kNoticedMaxAgeUs = 2'000'000;  // in case a notice went missing

struct System {
    std::mutex lock;
    Backend* current = nullptr;
    std::vector<std::unique_ptr<Backend>> all;  // kept: handles point at them
    uint64_t lastFailedProbeUs = 0;
    bool probedOnce = false;
    bool closed = false;  // unloading: no new connection

    DeviceLists lists;
    const Backend* listsOf = nullptr;
    uint64_t listsGeneration = 0;
    uint64_t listsAtUs = 0;

    // Lock-free view of the counts of the current lists.
    std::atomic<Backend*> countsOf{nullptr};
    std::atomic<uint64_t> countsGeneration{0};
    std::atomic<uint64_t> countsAtUs{0};
    std::atomic<uint32_t> outputCount{0};
    std::atomic<uint32_t> inputCount{0};

    // Library unload or process exit: a JACK client must close, or the
    // server may later die of a broken pipe.
    void CloseAll() noexcept {
        {
            std::lock_guard<std::mutex> g(lock);
            countsOf.store(nullptr);
            current = nullptr;
            closed = true;
            for (auto& b : all) b->Shutdown();
        }
        // Without the lock: a callback in progress may be taking it.
        StopDispatcher();
    }
};

struct CloseAtExit {
    ~CloseAtExit();
};

System& Sys() {
    // Never freed: a late caller on another thread may still use it.
    static System* s = new System;
    static CloseAtExit closer;
    return *s;
}

CloseAtExit::~CloseAtExit() {
    Sys().CloseAll();
}

uint64_t MaxAge(const Backend* b) noexcept {
    return b->ListGeneration() == 0 ? kUnnoticedMaxAgeUs : kNoticedMaxAgeUs;
}

bool ListsCurrent(System& s, Backend* b, uint64_t now) {
    return s.listsOf == b && s.listsGeneration == b->ListGeneration() && now - s.listsAtUs < MaxAge(b);
}

}  // namespace

SystemLock::SystemLock() {
    Sys().lock.lock();
}
SystemLock::~SystemLock() {
    Sys().lock.unlock();
}

Backend* CurrentBackend() {
    System& s = Sys();
    if (s.current && s.current->Alive()) return s.current;
    if (s.current) {
        s.countsOf.store(nullptr);
        s.current->Shutdown();
        s.current = nullptr;
    }
    if (s.closed) return nullptr;
    const uint64_t now = ClockUs(CLOCK_MONOTONIC);
    if (s.probedOnce && now - s.lastFailedProbeUs < kProbeIntervalUs) return nullptr;
    s.probedOnce = true;
    std::unique_ptr<Backend> b = OpenJackBackend();
    if (!b) b = OpenAlsaBackend();
    if (!b) {
        s.lastFailedProbeUs = now;
        return nullptr;
    }
    s.all.reserve(s.all.size() + 1);
    s.current = b.get();
    s.all.push_back(std::move(b));
    return s.current;
}

const DeviceLists& Devices() {
    System& s = Sys();
    Backend* b = CurrentBackend();
    const uint64_t now = ClockUs(CLOCK_MONOTONIC);
    if (!b) {
        s.lists.outputs.clear();
        s.lists.inputs.clear();
        s.listsOf = nullptr;
    } else if (!ListsCurrent(s, b, now)) {
        // Read the generation first: a change while we list makes the
        // lists stale again.
        const uint64_t generation = b->ListGeneration();
        DeviceLists fresh;
        if (!b->List(&fresh.outputs, &fresh.inputs)) fresh = DeviceLists{};
        s.lists = std::move(fresh);
        s.listsOf = b;
        s.listsGeneration = generation;
        s.listsAtUs = now;
    }
    s.outputCount.store(static_cast<uint32_t>(s.lists.outputs.size()));
    s.inputCount.store(static_cast<uint32_t>(s.lists.inputs.size()));
    s.countsAtUs.store(now);
    s.countsGeneration.store(s.listsGeneration, std::memory_order_release);
    s.countsOf.store(b, std::memory_order_release);
    return s.lists;
}

namespace {

// The cached count when it is current, else -1.
int64_t CachedCount(const std::atomic<uint32_t>& count) noexcept {
    System& s = Sys();
    Backend* b = s.countsOf.load(std::memory_order_acquire);
    if (!b || !b->Alive()) return -1;
    const uint64_t generation = b->ListGeneration();
    if (s.countsGeneration.load(std::memory_order_acquire) != generation) return -1;
    if (ClockUs(CLOCK_MONOTONIC) - s.countsAtUs.load() >= MaxAge(b)) return -1;
    return count.load();
}

uint32_t Count(bool outputs) noexcept {
    System& s = Sys();
    const int64_t cached = CachedCount(outputs ? s.outputCount : s.inputCount);
    if (cached >= 0) return static_cast<uint32_t>(cached);
    try {
        SystemLock guard;
        const DeviceLists& lists = Devices();
        return static_cast<uint32_t>(outputs ? lists.outputs.size() : lists.inputs.size());
    } catch (...) {
        return 0;
    }
}

}  // namespace

uint32_t OutputDeviceCount() noexcept {
    return Count(true);
}
uint32_t InputDeviceCount() noexcept {
    return Count(false);
}

void CopyName(char (&dst)[MAXPNAMELEN], const std::string& name) noexcept {
    const size_t n = name.size() < MAXPNAMELEN - 1 ? name.size() : MAXPNAMELEN - 1;
    name.copy(dst, n);
    for (size_t i = n; i < MAXPNAMELEN; ++i) dst[i] = '\0';
}

uint32_t CurrentExceptionCode() noexcept {
    try {
        throw;
#if defined(TIMER_SYSTEM_RTMIDI)
    } catch (const RtMidiError& e) {
        switch (e.getType()) {
            case RtMidiError::MEMORY_ERROR:
                return MMSYSERR_NOMEM;
            case RtMidiError::DRIVER_ERROR:
                return MMSYSERR_NODRIVER;
            case RtMidiError::INVALID_DEVICE:
            case RtMidiError::NO_DEVICES_FOUND:
                return MMSYSERR_BADDEVICEID;
            default:
                return MMSYSERR_ERROR;
        }
#endif
    } catch (const std::bad_alloc&) {
        return MMSYSERR_NOMEM;
    } catch (...) {
        return MMSYSERR_ERROR;
    }
}

}  // namespace timer::posix::midi
