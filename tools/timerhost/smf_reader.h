// Reading Standard MIDI Files (formats 0 and 1).
//
// Every read is bounds-checked: a damaged file gives an error that says
// what is wrong and where, never a crash.  Whole system-exclusive messages
// are kept apart from the tracks' events (packets of divided ones are
// skipped), and every meta event but tempo, time signature, track name, port number,
// port name and end of track are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace timerhost {

enum class SmfEventKind : uint8_t {
    kChannel,        // a channel message in `bytes`
    kTempo,          // `tempo` microseconds per quarter note
    kTimeSignature,  // `numerator` / 2^`denominatorPower`
};

// 16 bytes, for a file's memory is mostly its channel messages: a tempo
// keeps its 24 bits in `bytes`.
struct SmfEvent {
    int64_t tick = 0;  // absolute, from the start of its track
    SmfEventKind kind = SmfEventKind::kChannel;
    uint8_t size = 0;  // bytes of a channel message: 2 or 3
    uint8_t bytes[3] = {0, 0, 0};
    uint8_t numerator = 4;
    uint8_t denominatorPower = 2;

    // Microseconds per quarter note of a tempo event.
    uint32_t Tempo() const { return uint32_t{bytes[0]} << 16 | uint32_t{bytes[1]} << 8 | bytes[2]; }
    void SetTempo(uint32_t tempo) {
        bytes[0] = uint8_t(tempo >> 16);
        bytes[1] = uint8_t(tempo >> 8);
        bytes[2] = uint8_t(tempo);
    }
};
static_assert(sizeof(SmfEvent) == 16);

struct SmfTrack {
    std::string name;
    // Where the track asks to be played: its first Port Number meta event
    // (0x21), -1 without one, and its first port name (0x09).
    int portNumber = -1;
    std::string portName;
    std::vector<SmfEvent> events;  // in file order, ticks ascending
    int64_t endTick = 0;           // the end-of-track event, or the last event
};

// A whole system-exclusive message of a track, 0xF0 to 0xF7.
struct SmfSysex {
    size_t track = 0;
    int64_t tick = 0;
    std::vector<uint8_t> bytes;
};

struct SmfFile {
    uint16_t format = 1;
    // Metrical time: ticks per quarter note.  SMPTE time: ticksPerSecond is
    // set instead (frames per second x ticks per frame) and tempo events
    // do not change the speed.
    uint32_t ticksPerQuarter = 0;
    double ticksPerSecond = 0;
    std::vector<SmfTrack> tracks;
    size_t skippedEvents = 0;     // system-exclusive and unused meta events
    size_t sysexMessages = 0;     // whole system-exclusive messages (F0 ... F7) among them
    std::vector<SmfSysex> sysex;  // those messages, by track, each track's in time order
};

// Parses a whole file held in memory.  False with `error` set when the
// data is no Standard MIDI File or is damaged.
bool ParseSmf(const uint8_t* data, size_t size, SmfFile* out, std::string* error);

// Reads and parses a file; the error names the file.
bool ReadSmfFile(const std::string& path, SmfFile* out, std::string* error);

}  // namespace timerhost
