/*
 * Builds a Standard MIDI File in memory and writes it to disk in one go. The SmfOutTrack methods
 * store each event at an absolute tick, already encoded as the bytes that follow its delta time,
 * and may be called in any tick order. WriteSmfFile then sorts each track, turns ticks into deltas
 * and wraps the result in chunks. The target is opened only once the whole image is ready.
 */
#include "smf_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace timerhost {

namespace {
// Byte by byte: GCC 12 at -O3 takes a vector insert of a brace list for an
// overflow and fails the build under -Werror.
void AppendBytes(std::vector<uint8_t>* out, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) out->push_back(b);
}
}  // namespace

void PutVlq(std::vector<uint8_t>* out, uint32_t v) {
    // A 32-bit value needs up to five groups of seven bits. They are stored lowest first and
    // written out backwards: 200 becomes 0x48, then 0x81, and goes out as 81 48. Only the last
    // byte written lacks the high bit.
    uint8_t tmp[5];
    int n = 0;
    tmp[n++] = v & 0x7F;
    while (v >>= 7) tmp[n++] = static_cast<uint8_t>(0x80 | (v & 0x7F));
    while (n > 0) out->push_back(tmp[--n]);
}

void Put32(std::vector<uint8_t>* out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<uint8_t>(v >> s));
}

void Put16(std::vector<uint8_t>* out, uint16_t v) {
    out->push_back(static_cast<uint8_t>(v >> 8));
    out->push_back(static_cast<uint8_t>(v));
}

// Delta times are at most 0x0FFFFFFF; a longer gap is split with empty
// text events, which every reader skips.
void PutDelta(std::vector<uint8_t>* out, int64_t delta) {
    constexpr int64_t kMaxDelta = 0x0FFFFFFF;
    // A delta of 0x10000000 becomes FF FF FF 7F, the empty text event FF 01 00, and then a delta
    // of 1.
    while (delta > kMaxDelta) {
        PutVlq(out, kMaxDelta);
        AppendBytes(out, {0xFF, 0x01, 0x00});
        delta -= kMaxDelta;
    }
    PutVlq(out, static_cast<uint32_t>(delta));
}

// Length with the status byte included, or 0 for anything but a channel message; Channel drops
// such words silently.
int ChannelMessageLength(uint8_t status) {
    if (status < 0x80 || status >= 0xF0) return 0;
    const uint8_t kind = status & 0xF0;
    return (kind == 0xC0 || kind == 0xD0) ? 2 : 3;
}

// The status sits in the lowest byte: 0x00403C90 gives 90 3C 40. The 0x7F masks keep a data byte
// from being read as a status byte.
void SmfOutTrack::Channel(int64_t tick, uint32_t packed) {
    const uint8_t status = packed & 0xFF;
    const int n = ChannelMessageLength(status);
    if (n == 0) return;
    SmfOutEvent e;
    e.tick = tick;
    e.bytes.push_back(status);
    e.bytes.push_back((packed >> 8) & 0x7F);
    if (n == 3) e.bytes.push_back((packed >> 16) & 0x7F);
    events.push_back(std::move(e));
}

void SmfOutTrack::Tempo(int64_t tick, uint32_t microsPerQuarter) {
    // The event has three bytes for the tempo, so larger values are held at 16777215 instead of
    // losing their top bits. Zero becomes 1.
    if (microsPerQuarter == 0) microsPerQuarter = 1;
    if (microsPerQuarter > 0xFFFFFF) microsPerQuarter = 0xFFFFFF;
    events.push_back({tick,
                      {0xFF, 0x51, 0x03, static_cast<uint8_t>(microsPerQuarter >> 16),
                       static_cast<uint8_t>(microsPerQuarter >> 8), static_cast<uint8_t>(microsPerQuarter)}});
}

void SmfOutTrack::Marker(int64_t tick, const std::string& text) {
    SmfOutEvent e;
    e.tick = tick;
    e.bytes = {0xFF, 0x06};
    PutVlq(&e.bytes, uint32_t(text.size()));
    e.bytes.insert(e.bytes.end(), text.begin(), text.end());
    events.push_back(std::move(e));
}

void SmfOutTrack::TimeSignature(int64_t tick, uint8_t numerator, uint8_t denominatorPower) {
    events.push_back({tick, {0xFF, 0x58, 0x04, numerator, denominatorPower, 24, 8}});
}

bool WriteSmfFile(const std::string& path, uint16_t format, uint16_t ticksPerQuarter,
                  std::vector<SmfOutTrack> tracks, std::string* error) {
    std::vector<uint8_t> out;
    AppendBytes(&out, {'M', 'T', 'h', 'd'});
    Put32(&out, 6);
    Put16(&out, format);
    Put16(&out, static_cast<uint16_t>(tracks.size()));
    // A set top bit would mark the division as SMPTE time, so it is cleared.
    Put16(&out, ticksPerQuarter & 0x7FFF);
    for (SmfOutTrack& track : tracks) {
        // Stable, so events on the same tick keep the order in which they were added, such as a
        // note-off before the next note-on.
        std::stable_sort(track.events.begin(), track.events.end(),
                         [](const SmfOutEvent& a, const SmfOutEvent& b) { return a.tick < b.tick; });
        std::vector<uint8_t> body;
        if (!track.name.empty()) {
            body.push_back(0);
            AppendBytes(&body, {0xFF, 0x03});
            PutVlq(&body, static_cast<uint32_t>(track.name.size()));
            body.insert(body.end(), track.name.begin(), track.name.end());
        }
        int64_t last = 0;
        for (const SmfOutEvent& e : track.events) {
            // After the sort only negative ticks are changed here: -5, 0, 96 give the deltas 0, 0,
            // 96.
            const int64_t tick = std::max<int64_t>(e.tick, last);
            PutDelta(&body, tick - last);
            last = tick;
            body.insert(body.end(), e.bytes.begin(), e.bytes.end());
        }
        // End of track with delta 0: the track ends on the tick of its last event.
        AppendBytes(&body, {0x00, 0xFF, 0x2F, 0x00});
        AppendBytes(&out, {'M', 'T', 'r', 'k'});
        Put32(&out, static_cast<uint32_t>(body.size()));
        out.insert(out.end(), body.begin(), body.end());
    }

    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    // fclose flushes what is still buffered, so a full disk may show only here. It runs even after
    // a short write, which closes the file in both cases.
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) {
        *error = path + ": write failed";
        return false;
    }
    return true;
}

}  // namespace timerhost
