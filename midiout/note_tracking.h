// Sounding-note tracking and silencing (AllNotesOff, StartNote and StopNote
// are exports, timer.h).
#pragma once

#include <cstdint>

namespace timer {

// Record that note n went out as a note-on (on = true) or a note-off on the
// channel index.  Keeps NoteCount equal to the number of notes in the set.
// Index >= 512 or note > 127: nothing.  Tick: yes.
void TrackNote(uint32_t channelIndex, uint32_t note, bool on) noexcept;

void SilenceChannel(uint32_t channelIndex) noexcept;
void SilencePort(uint32_t port) noexcept;
// Every port in use silenced; nothing while sound is off.  Tick: yes.
void SilenceAllPorts() noexcept;
void SendSystemReset() noexcept;
void ResetOutputTables() noexcept;

}  // namespace timer
