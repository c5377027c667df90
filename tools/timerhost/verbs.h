// The verbs of timerhost, each in its own file, with what the command line
// gives them.  Each returns the exit code, with the error on stderr.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "outputs.h"

namespace timerhost {

struct PlayArgs {
    std::string file;
    bool metronome = false;
    uint32_t countIn = 0;
    std::string start;
    double length = 0;
    uint32_t tempo = 100;
    int transpose = 0;
    std::vector<int> mute;
    uint32_t buffer = 4096;
    bool quiet = false;
    std::vector<std::string> loop;        // START END
    uint32_t times = 0;                   // passes of the loop; 0 = until Ctrl-C
    std::vector<std::string> trackPorts;  // TRACK=PORT
    std::string sync;                     // "", "clock" or "step"
    std::string syncInput;                // the input the master's clock comes on
    bool noSysex = false;                 // leave the file's system-exclusive messages out
};

struct RecordArgs {
    std::string file;
    std::vector<std::string> inputs;
    bool metronome = false;
    bool thru = false;
    uint32_t countIn = 0;
    bool noPickup = false;
    double length = 0;
    double bpm = 120;
    std::string meter = "4/4";
    bool quiet = false;
    std::string play;    // a file to play while recording (an overdub)
    bool merge = false;  // its tracks and the take in one file
    std::string sync;    // "", "clock" or "step"
};

struct EchoArgs {
    std::vector<std::string> inputs;
    double length = 0;
    bool quiet = false;
};

int RunDevices(const OutputOptions& o);
// With `offline` set, renders on the simulated clock (see render.h).
int RunPlay(const PlayArgs& a, const OutputOptions& o, bool offline = false);
int RunRecord(const RecordArgs& a, const OutputOptions& o);
// record --play: see overdub.h.
int RunOverdub(const RecordArgs& a, const OutputOptions& o);
int RunEcho(const EchoArgs& a, const OutputOptions& o);

}  // namespace timerhost
