// The live position: bar:beat, time and a progress bar, redrawn in place
// on a terminal and written as plain lines (one a bar) otherwise.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "sequence.h"

namespace timerhost {

class Display {
public:
    // `out` is a terminal when `terminal` is set.
    Display(FILE* out, bool terminal, bool quiet);

    // The position from WM_PERIOD; redraws at most 25 times a second
    // unless forced.
    void Position(const SongPosition& p, double totalSeconds, double progress, bool force = false);
    // A line of its own (ends an in-place line first).
    void Line(const std::string& text);
    // Ends the in-place line.
    void Finish();

    static std::string Clock(double seconds);  // m:ss.s

private:
    FILE* out_;
    bool terminal_;
    bool quiet_;
    bool dirty_ = false;  // an in-place line is showing
    double lastDrawMs_ = -1e9;
    int64_t lastBar_ = INT64_MIN;
    int64_t lastCountIn_ = -1;
};

}  // namespace timerhost
