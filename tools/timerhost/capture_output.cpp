/*
 * Stamps each message with the device clock, queues it, and turns the queue into a MIDI file with
 * one track per port when the play ends. Send and Tap push to a queue that the collecting thread
 * empties into pending_, sorts and appends to the spool file; system-exclusive messages wait in a
 * locked vector instead. Finish joins that thread before it drains the rest and writes the file,
 * so pending_, count_ and spool_ need no lock. Start must come before Finish for there to be a
 * spool to read.
 */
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
// Must agree with kTicksPerQuarter and the tempo bytes in WriteFile: 500000 us / 5000 ticks = 100
// us a tick.
constexpr uint64_t kNsPerTick = 100000;
// Messages that come out of time order come within this much of each other.
constexpr uint64_t kWindowNs = 200000000;
}  // namespace

CaptureOutput::CaptureOutput() : queue_(1 << 16) {}

// Joins before closing, since the collecting thread writes to the spool. Without Finish the MIDI
// file stays empty, as Start left it.
CaptureOutput::~CaptureOutput() {
    running_.store(false);
    if (thread_.joinable()) thread_.join();
    if (spool_) std::fclose(spool_);
}

std::string CaptureOutput::Name() const {
    const size_t slash = path_.rfind('/');
    return "capture " + (slash == std::string::npos ? path_ : path_.substr(slash + 1));
}

bool CaptureOutput::Start(const std::string& path, std::string* error) {
    path_ = path;
    // Opening with "wb" also empties a file already there; WriteFile opens the path again at the
    // end.
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    std::fclose(f);
    spool_ = std::tmpfile();
    if (!spool_) {
        *error = std::string("no spool file for the capture: ") + std::strerror(errno);
        return false;
    }
    startNs_ = MonotonicNs();
    // Set before the thread starts, or Collect could see false and return at once. The spool and
    // the start time are ready by then too.
    running_.store(true);
    thread_ = std::thread([this] { Collect(); });
    return true;
}

void CaptureOutput::AddPort(uint8_t slot, const std::string& name) {
    // The first port added is the one that Send stamps its messages with.
    if (ports_.empty()) ownSlot_ = slot;
    ports_.push_back({slot, name});
}

// Tick: yes.
void CaptureOutput::Send(uint32_t message) noexcept {
    Tap(ownSlot_, message);
}

// Tick: yes.
void CaptureOutput::Tap(uint8_t slot, uint32_t message) noexcept {
    // A full queue drops the message and counts it rather than make the sender wait.
    if (!queue_.Push({MonotonicNs(), message, slot})) dropped_.fetch_add(1, std::memory_order_relaxed);
}

void CaptureOutput::TapSysex(uint8_t slot, const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 2 || bytes.front() != 0xF0 || bytes.back() != 0xF7) return;
    // WriteFile makes tracks from ports_, so a message for another slot would have nowhere to go.
    if (std::none_of(ports_.begin(), ports_.end(), [slot](const Port& p) { return p.slot == slot; })) return;
    const uint64_t ns = MonotonicNs();
    std::lock_guard<std::mutex> lock(sysexLock_);
    sysex_.push_back({ns, slot, bytes});
}

size_t CaptureOutput::SysexCount() const {
    std::lock_guard<std::mutex> lock(sysexLock_);
    return sysex_.size();
}

void CaptureOutput::Drain(bool all) {
    Stamped s;
    while (queue_.Pop(&s)) {
        pending_.push_back(s);
        newestNs_ = std::max(newestNs_, s.ns);
        ++count_;
    }
    // Senders on different threads may push a little out of time order;
    // what is older than the window is in order.
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const Stamped& a, const Stamped& b) { return a.ns < b.ns; });
    // With the newest stamp at 1000 ms, messages up to 800 ms are spooled and later ones wait for
    // stragglers. Until the newest stamp passes 200 ms the cut is 0, which avoids unsigned
    // wrap-around.
    const uint64_t cut = all ? UINT64_MAX : newestNs_ > kWindowNs ? newestNs_ - kWindowNs : 0;
    size_t n = 0;
    while (n < pending_.size() && pending_[n].ns <= cut) ++n;
    if (n == 0) return;
    std::fwrite(pending_.data(), sizeof(Stamped), n, spool_);
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(n));
}

void CaptureOutput::Collect() {
    while (running_.load()) {
        Drain(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool CaptureOutput::Finish(std::string* error) {
    running_.store(false);
    if (thread_.joinable()) thread_.join();
    // Never started, or finished already: nothing to write, and no error.
    if (!spool_) return true;
    Drain(true);
    const bool ok = WriteFile(error);
    std::fclose(spool_);
    spool_ = nullptr;
    return ok;
}

// The header and the conductor track as a whole, then a track for each
// port from the spool, each track's length filled in at its end.
bool CaptureOutput::WriteFile(std::string* error) {
    std::FILE* out = std::fopen(path_.c_str(), "wb");
    if (!out) {
        *error = path_ + ": " + std::strerror(errno);
        return false;
    }
    std::vector<Port> ports = ports_;
    if (ports.empty()) ports.push_back({ownSlot_, "engine output"});
    std::sort(ports.begin(), ports.end(), [](const Port& a, const Port& b) { return a.slot < b.slot; });
    std::vector<uint8_t> b{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1};
    Put16(&b, uint16_t(1 + ports.size()));
    Put16(&b, kTicksPerQuarter);
    // Appends a track header with a zero length and the track's name, and returns the offset of
    // the first byte the length counts; the length field is the four bytes before it.
    auto track = [&](const std::string& name) {
        b.insert(b.end(), {'M', 'T', 'r', 'k', 0, 0, 0, 0});
        const size_t at = b.size();
        b.insert(b.end(), {0x00, 0xFF, 0x03});
        PutVlq(&b, uint32_t(name.size()));
        b.insert(b.end(), name.begin(), name.end());
        return at;
    };
    const size_t conductor = track("timerhost capture");
    // Tempo 0x07A120 = 500000 us per quarter, then end of track.
    b.insert(b.end(), {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x2F, 0x00});
    const uint32_t conductorLength = uint32_t(b.size() - conductor);
    for (int i = 0; i < 4; ++i) b[conductor - 4 + size_t(i)] = uint8_t(conductorLength >> (24 - 8 * i));
    bool ok = std::fwrite(b.data(), 1, b.size(), out) == b.size();
    long fileAt = long(b.size());

    std::vector<StampedSysex> sysex;
    {
        std::lock_guard<std::mutex> lock(sysexLock_);
        sysex = sysex_;
    }
    std::stable_sort(sysex.begin(), sysex.end(),
                     [](const StampedSysex& a, const StampedSysex& b) { return a.ns < b.ns; });
    std::vector<Stamped> chunk(4096);
    for (const Port& port : ports) {
        b.clear();
        const size_t start = track("port " + std::to_string(port.slot) + ": " + port.name);
        // The first port's track starts at byte 54 (14 of header, 8 + 32 of conductor track), so
        // its length field is at 54 + 8 - 4 = 58.
        const long lengthAt = fileAt + long(start) - 4;
        size_t length = b.size() - start;
        ok = ok && std::fwrite(b.data(), 1, b.size(), out) == b.size();
        // Each port reads the whole spool again and picks out its own slot, so memory stays at one
        // chunk however long the play.
        std::rewind(spool_);
        int64_t lastTick = 0;
        auto delta = [&](uint64_t ns) {
            const uint64_t since = ns > startNs_ ? ns - startNs_ : 0;
            // Rounds the time since the start, not the gap, so rounding errors don't add up: 1.25
            // ms gives tick 13. The max keeps a delta from going negative.
            const int64_t tick = std::max(lastTick, int64_t((since + kNsPerTick / 2) / kNsPerTick));
            PutDelta(&b, tick - lastTick);
            lastTick = tick;
        };
        // The port's system-exclusive messages before `ns` (all of them
        // with UINT64_MAX); at the same time the engine's message came
        // first, as it was sent before the host's.
        size_t nextSysex = 0;
        auto sysexBefore = [&](uint64_t ns) {
            for (; nextSysex < sysex.size() && sysex[nextSysex].ns < ns; ++nextSysex) {
                const StampedSysex& x = sysex[nextSysex];
                if (x.slot != port.slot) continue;
                delta(x.ns);
                b.push_back(0xF0);
                // The length leaves out the F0, already written as the event's status, but counts
                // the closing F7: F0 7E 7F 09 01 F7 is stored as F0 05 7E 7F 09 01 F7.
                PutVlq(&b, uint32_t(x.bytes.size() - 1));
                b.insert(b.end(), x.bytes.begin() + 1, x.bytes.end());
            }
        };
        size_t got;
        while (ok && (got = std::fread(chunk.data(), sizeof(Stamped), chunk.size(), spool_)) > 0) {
            b.clear();
            for (size_t i = 0; i < got; ++i) {
                const uint32_t m = chunk[i].message;
                const int n = ChannelMessageLength(uint8_t(m));
                // Length 0 marks messages that get no place in the file.
                if (n == 0 || chunk[i].slot != port.slot) continue;
                sysexBefore(chunk[i].ns);
                delta(chunk[i].ns);
                b.push_back(uint8_t(m));
                b.push_back((m >> 8) & 0x7F);
                if (n == 3) b.push_back((m >> 16) & 0x7F);
            }
            length += b.size();
            ok = std::fwrite(b.data(), 1, b.size(), out) == b.size();
        }
        b.clear();
        // System-exclusive messages later than the port's last channel message, or all of them if
        // it had none.
        sysexBefore(UINT64_MAX);
        length += b.size();
        ok = ok && std::fwrite(b.data(), 1, b.size(), out) == b.size();
        const uint8_t end[] = {0x00, 0xFF, 0x2F, 0x00};
        length += sizeof end;
        ok = ok && std::fwrite(end, 1, sizeof end, out) == sizeof end;
        b.clear();
        Put32(&b, uint32_t(length));
        // Fills in the length left at zero, then returns to the end, where the next track begins.
        ok = ok && std::fseek(out, lengthAt, SEEK_SET) == 0 && std::fwrite(b.data(), 1, 4, out) == 4 &&
             std::fseek(out, 0, SEEK_END) == 0;
        fileAt = std::ftell(out);
    }
    // fclose stands first so that the file is closed even after a failure, and its own failure on
    // flushing counts.
    ok = std::fclose(out) == 0 && ok;
    if (!ok) *error = path_ + ": " + std::strerror(errno);
    return ok;
}

}  // namespace timerhost
