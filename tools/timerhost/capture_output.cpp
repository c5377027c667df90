#include "capture_output.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "smf_writer.h"

namespace timerhost {

namespace {
constexpr uint16_t kTicksPerQuarter = 5000;  // at 500000 us per quarter: 0.1 ms a tick
constexpr uint64_t kNsPerTick = 100000;
}  // namespace

CaptureOutput::CaptureOutput() : queue_(1 << 16) {}

CaptureOutput::~CaptureOutput() {
    running_.store(false);
    if (thread_.joinable()) thread_.join();
}

std::string CaptureOutput::Name() const {
    const size_t slash = path_.rfind('/');
    return "capture " + (slash == std::string::npos ? path_ : path_.substr(slash + 1));
}

bool CaptureOutput::Start(const std::string& path, std::string* error) {
    path_ = path;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    std::fclose(f);
    startNs_ = MonotonicNs();
    running_.store(true);
    thread_ = std::thread([this] { Collect(); });
    return true;
}

// Tick: yes.
void CaptureOutput::Send(uint32_t message) noexcept {
    if (!queue_.Push({MonotonicNs(), message})) dropped_.fetch_add(1, std::memory_order_relaxed);
}

void CaptureOutput::Drain() {
    Stamped s;
    while (queue_.Pop(&s)) messages_.push_back(s);
}

void CaptureOutput::Collect() {
    while (running_.load()) {
        Drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool CaptureOutput::Finish(std::string* error) {
    running_.store(false);
    if (thread_.joinable()) thread_.join();
    Drain();
    // Senders on different threads may have pushed out of time order.
    std::stable_sort(messages_.begin(), messages_.end(),
                     [](const Stamped& a, const Stamped& b) { return a.ns < b.ns; });
    SmfOutTrack conductor;
    conductor.name = "timerhost capture";
    conductor.Tempo(0, 500000);
    SmfOutTrack track;
    track.name = "engine output";
    for (const Stamped& s : messages_) {
        const uint64_t since = s.ns > startNs_ ? s.ns - startNs_ : 0;
        track.Channel(int64_t((since + kNsPerTick / 2) / kNsPerTick), s.message);
    }
    return WriteSmfFile(path_, 1, kTicksPerQuarter, {conductor, track}, error);
}

}  // namespace timerhost
