// What a Standard MIDI File holds, before it is played: its format,
// tracks, division, length, tempo map, time signatures and notes per
// channel, as text for a person or as JSON for a script.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "smf_reader.h"

namespace timerhost {

struct FileInfo {
    struct Track {
        std::string name;
        size_t events = 0;          // channel, tempo and time-signature events
        size_t notes = 0;           // note-ons with a velocity
        std::vector<int> channels;  // 1-16, those it uses
        int portNumber = -1;        // its Port Number meta event, or -1
        std::string portName;       // its port name meta event
    };
    struct Tempo {
        int64_t tick;
        int64_t bar, beat;
        double seconds;
        uint32_t microsPerQuarter;
    };
    struct TimeSignature {
        int64_t tick;
        int64_t bar;
        double seconds;
        int numerator, denominator;
    };
    uint16_t format = 1;
    uint32_t ticksPerQuarter = 0;  // 0 for SMPTE time
    double ticksPerSecond = 0;     // SMPTE time only
    std::vector<Track> tracks;
    int64_t endTick = 0;
    double seconds = 0;
    int64_t bars = 0;                   // whole bars before the end
    double extraBeats = 0;              // and beats of the bar the end falls in
    std::vector<Tempo> tempos;          // the first at tick 0
    std::vector<TimeSignature> meters;  // the first at tick 0
    size_t notesPerChannel[16] = {};
    size_t notes = 0;
    size_t sysex = 0;  // whole system-exclusive messages
};

FileInfo DescribeFile(const SmfFile& file);

// `file` is the path as given, for the text.
std::string InfoText(const std::string& file, const FileInfo& info);
std::string InfoJson(const std::string& file, const FileInfo& info);

// timerhost info: 0, or 1 with the error on stderr.
int RunInfo(const std::string& file, bool json);

}  // namespace timerhost
