// A take recorded over a file, as a sequencer's overdub: the file plays
// through the engine (its ports, tempo map, metronome and count-in) while
// the input is recorded, and the take is written against the file.
#pragma once

#include <string>
#include <vector>

#include "recorder.h"
#include "sequence.h"
#include "smf_reader.h"
#include "tempo_map.h"

namespace timerhost {

// The file tick of an engine tick of the sequence's play: where in the
// file the music was when it came.  Before the start (the count-in), the
// start.
int64_t FileTickAt(const TempoMap& tempo, const Sequence& sequence, int32_t engineTick);

// Writes the take to config.path in the file's division and tempo map:
// one track per input, after a track with the file's tempo changes and
// time signatures, or after all of the file's tracks (`merge`).  Notes
// still held at `endTick` (a file tick) end there.
bool WriteOverdub(const SmfFile& file, const Sequence& sequence, const RecordConfig& config,
                  const std::vector<Recorded>& take, int64_t endTick, bool merge, RecordResult* result,
                  std::string* error);

}  // namespace timerhost
