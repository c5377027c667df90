// The external clock's follower: the master's time read between its MIDI
// clocks, for the locked mode of external sync.
//
// A second-order delay-locked loop on the arrival times of the clocks
// estimates the master's clock period and the time of its next clock; the
// engine clock then reads the master's position interpolated between two
// clocks, never past the position of the next clock before it arrives, and
// never backward but at a Start or a Song Position Pointer.  The loop's
// state is written by the thread that handles the received messages and
// read by any (the tick, the input handler) under a sequence count, so a
// reader never waits for the writer.
#pragma once

#include <cstdint>

namespace timer {

constexpr uint32_t kClockStepMode = 0;    // one tick per received clock
constexpr uint32_t kClockLockedMode = 1;  // the periodic timer, reading the followed time

// The master's messages, in external sync.  `arrivalUs` is when the
// message arrived, on the platform clock in us (os::InputArrivalUs).  Each
// keeps ExternalClockMs (the position of the master's next clock) and
// ExternalClockRunning as the stepping mode does, and the loop's state for
// the locked mode.  Tick: yes.
void FollowStart() noexcept;
void FollowStop(uint64_t arrivalUs) noexcept;
void FollowContinue() noexcept;
// Song Position Pointer, in sixteenths (6 clocks each); taken only while
// the master stands.  Tick: yes.
void FollowSongPosition(uint32_t sixteenths) noexcept;
// One clock: its position, then ExternalClockMs moved on by ClockStepMs.
// Returns the position of this clock.  Tick: yes.
int32_t FollowClock(uint64_t arrivalUs) noexcept;

// A start of the clock while following: the song stands at the position of
// the master's next clock until that clock comes, and the engine clock reads
// that position meanwhile (so that the song starts at the next clock, as
// when stepping).  Host's thread or the input thread.
int32_t AwaitNextClock() noexcept;

// The followed time at platform time `nowUs`, in whole ms of the master's
// position, never below what it read before: to the nearest ms where sends
// go out when made, so that a tick at a whole ms plays what falls within
// half a ms of it; rounded down where sends carry a stamp, so that each
// send's time (FollowedTimeUs) is already past.  Tick: yes.
int32_t FollowedMs(uint64_t nowUs) noexcept;
// The master's position at platform time `atUs`, to the nearest ms, for a
// stamp of what arrived then: not held to what was read since.  Tick: yes.
int32_t FollowedNearestMs(uint64_t atUs) noexcept;
// The inverse: the platform time (us) at which the followed time reached
// the master's position `masterMs`; 0 while the song is not locked to a
// clock.  Tick: yes.
uint64_t FollowedTimeUs(int32_t masterMs) noexcept;
// In the locked mode, the stamp of the tick's next sends: the time at which
// the followed time reached song time `songMs`, where the platform's sends
// carry a stamp.  Nothing otherwise.  Tick: yes.
void StampFollowedSend(int32_t songMs) noexcept;
// In the locked mode the song plays only while the master runs and its
// first clock since a Start or Continue has come: until then a tick takes
// nothing and clicks nothing.  Tick: yes.
bool FollowerHolds() noexcept;

}  // namespace timer
