// The Standard MIDI File reader on arbitrary bytes: it either fails with a
// message or gives a file that keeps the promises of smf_reader.h.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "smf_reader.h"

// Parses the input once; a refusal ends the run after its error text is checked, and only an
// accepted file has its header fields and then each track walked.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    timerhost::SmfFile file;
    std::string error;
    if (!timerhost::ParseSmf(data, size, &file, &error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    FUZZ_CHECK(file.format <= 1);
    FUZZ_CHECK(!file.tracks.empty());
    // Exactly one time base.
    FUZZ_CHECK((file.ticksPerQuarter > 0) != (file.ticksPerSecond > 0));
    for (const timerhost::SmfTrack& track : file.tracks) {
        // Starting from 0 also rejects a negative first tick; equal ticks pass, so simultaneous
        // events are allowed.
        int64_t last = 0;
        for (const timerhost::SmfEvent& e : track.events) {
            FUZZ_CHECK(e.tick >= last);
            last = e.tick;
            switch (e.kind) {
                case timerhost::SmfEventKind::kChannel:
                    FUZZ_CHECK(e.size == 2 || e.size == 3);
                    FUZZ_CHECK(e.bytes[0] >= 0x80 && e.bytes[0] < 0xF0);
                    // Starts past the status byte: a size of 2 checks bytes[1] only, a size of 3
                    // also bytes[2].
                    for (int i = 1; i < e.size; ++i) FUZZ_CHECK(e.bytes[i] < 0x80);
                    break;
                case timerhost::SmfEventKind::kTempo:
                    FUZZ_CHECK(e.Tempo() > 0 && e.Tempo() <= 0xFFFFFF);
                    break;
                case timerhost::SmfEventKind::kTimeSignature:
                    FUZZ_CHECK(e.numerator > 0 && e.denominatorPower < 8);
                    break;
                default:
                    // A string literal is never null, so its negation is false and reaching this
                    // line always aborts.
                    FUZZ_CHECK(!"unknown event kind");
            }
        }
        // For a track without events last is still 0, so endTick must not be negative.
        FUZZ_CHECK(track.endTick >= last);
    }
    return 0;
}
