// The click on the click port: its messages and note-off.  When a click
// falls is the metronome's (playback/metronome.h).
#pragma once

#include <cstdint>

namespace timer {

// The click messages from the click settings: both pairs, or the pair that
// a setting changed.  Tick: yes.
void ComposeClickMessages() noexcept;
void ComposeAccentClick() noexcept;
void ComposeBeatClick() noexcept;
// Messages composed anew and nothing counted as sounding: a fresh set of
// ports or of click settings.  Tick: yes.
void ResetClick() noexcept;

enum class Click { Either, Accent, Beat };
// Note-off for a click still sounding on the click port (the one named, or
// whichever sounds), with the message it began with.  Nothing, and the
// flags kept, when the click port is not open.  Tick: yes.
void EndSoundingClick(Click which) noexcept;

// Ends the click sounding and sounds the accent or the beat click on
// `port`, which the caller found open.  Tick: yes.
void SoundClick(uint32_t port, bool accent) noexcept;

}  // namespace timer
