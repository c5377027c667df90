/*
 * Turns command-line text into checked values: a start position into a file tick, device names
 * into indexes, a path into a yes or no on writing. The two parsers return false with an error
 * text, which suits Fail. ParseStart builds the tempo and meter maps anew on each call, so times
 * and bars both end as ticks.
 */
#include "verb_support.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "device_list.h"
#include "tempo_map.h"

namespace timerhost {

// Flushing stdout first keeps earlier output ahead of the error line when both go to the same
// place.
int Fail(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "timerhost: %s\n", message.c_str());
    return kExitError;
}

bool CanWrite(const std::string& path) {
    if (access(path.c_str(), F_OK) == 0) return access(path.c_str(), W_OK) == 0;
    const size_t slash = path.rfind('/');
    // "song.mid" gives ".", "/song.mid" gives "/" and "out/song.mid" gives "out".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return access(dir.c_str(), W_OK) == 0;
}

// The forms are tried in order: empty, seconds, minutes, then bar and beat. Text that does not
// parse throws and ends in the one catch below; `tick` is set only on success.
bool ParseStart(const std::string& text, const SmfFile& file, double* tick, std::string* error) {
    if (text.empty()) {
        *tick = 0;
        return true;
    }
    TempoMap tempo(file);
    MeterMap meter(file, tempo.TicksPerQuarter());
    try {
        size_t used = 0;
        if (text.back() == 's') {
            const double seconds = std::stod(text.substr(0, text.size() - 1), &used);
            // `used` catches trailing characters: "12x5s" stops after 2 of 4.
            if (used != text.size() - 1 || seconds < 0) throw std::invalid_argument(text);
            *tick = tempo.TickAt(seconds);
            return true;
        }
        const size_t colon = text.find(':');
        // m:ss.t, as the display shows it: two digits of seconds and a point.
        const size_t point = text.find('.');
        // "1:05.3" has its point three after the colon and means 65.3 s; "17:3.5" has it two
        // after, so it is bar 17, beat 3.5.
        if (colon != std::string::npos && point == colon + 3) {
            const long minutes = std::stol(text.substr(0, colon), &used);
            if (used != colon || minutes < 0) throw std::invalid_argument(text);
            const double seconds = std::stod(text.substr(colon + 1), &used);
            // stod would also take a sign or a space, as in "1:-5.3", so both places must hold
            // digits.
            const bool digits =
                std::isdigit(uint8_t(text[colon + 1])) && std::isdigit(uint8_t(text[colon + 2]));
            if (used != text.size() - colon - 1 || seconds >= 60 || !digits)
                throw std::invalid_argument(text);
            *tick = tempo.TickAt(double(minutes) * 60 + seconds);
            return true;
        }
        const long bar = std::stol(text.substr(0, colon), &used);
        if (used != (colon == std::string::npos ? text.size() : colon) || bar < 1)
            throw std::invalid_argument(text);
        double beat = 1;
        if (colon != std::string::npos) {
            beat = std::stod(text.substr(colon + 1), &used);
            if (used != text.size() - colon - 1 || beat < 1) throw std::invalid_argument(text);
        }
        const double barTick = meter.TickOf(bar);
        // Allows fractions within the last beat: in 4/4, 4.5 passes and 5 does not.
        if (beat > meter.At(int64_t(barTick)).numerator + 0.999) {
            *error = "bar " + std::to_string(bar) + " has no beat " + text.substr(colon + 1);
            return false;
        }
        *tick = meter.TickOf(bar, beat);
        return true;
    } catch (const std::exception&) {
        *error = "bad start position '" + text + "' (give a bar, bar:beat, m:ss.t, or seconds like 12.5s)";
        return false;
    }
}

bool CheckInputs(const std::vector<std::string>& given, std::vector<int>* inputs,
                 std::vector<std::string>* names, std::string* error) {
    *names = ListInputDevices();
    if (names->empty()) {
        *error = "there is no MIDI input device (is a JACK server running, with a MIDI source?)";
        return false;
    }
    inputs->clear();
    for (const std::string& g : given) {
        int i = 0;
        if (!FindDevice(g, *names, "input device", &i, error)) return false;
        inputs->push_back(i);
    }
    // With no device given, the first one is used.
    if (inputs->empty()) inputs->push_back(0);
    for (int i : *inputs) {
        if (i < 0 || size_t(i) >= names->size()) {
            *error = "no input device " + std::to_string(i) + " (there are " + std::to_string(names->size()) +
                     ", see 'timerhost devices')";
            return false;
        }
    }
    return true;
}

}  // namespace timerhost
