// Writing Standard MIDI Files: format 0 or 1, metrical time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace timerhost {

// One event at an absolute tick: the bytes as they go into the track after
// the delta time (a channel message, or 0xFF type length data).
struct SmfOutEvent {
    int64_t tick = 0;
    std::vector<uint8_t> bytes;
};

struct SmfOutTrack {
    std::string name;  // written as a track name event when not empty
    std::vector<SmfOutEvent> events;

    void Channel(int64_t tick, uint32_t packed);  // status | d1 << 8 | d2 << 16
    void Tempo(int64_t tick, uint32_t microsPerQuarter);
    void TimeSignature(int64_t tick, uint8_t numerator, uint8_t denominatorPower);
    void Marker(int64_t tick, const std::string& text);
};

// Writes the tracks; events are ordered by tick (stably) before writing and
// each track is closed with an end-of-track event.  False with `error` set
// when the file cannot be written.
bool WriteSmfFile(const std::string& path, uint16_t format, uint16_t ticksPerQuarter,
                  std::vector<SmfOutTrack> tracks, std::string* error);

// The pieces of a track: a variable-length quantity, a big-endian word,
// and a delta time (a gap above 0x0FFFFFFF is split with empty text
// events, which every reader skips).
void PutVlq(std::vector<uint8_t>* out, uint32_t v);
void Put32(std::vector<uint8_t>* out, uint32_t v);
void Put16(std::vector<uint8_t>* out, uint16_t v);
void PutDelta(std::vector<uint8_t>* out, int64_t delta);

// Bytes of the channel message with this status byte (2 or 3), 0 for a
// status byte that starts no channel message.
int ChannelMessageLength(uint8_t status);

}  // namespace timerhost
