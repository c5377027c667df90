// Playing a sequence: the host's feeding loop.
//
// The play buffer holds a small part of the piece at a time.  The loop
// tops it up whenever the engine says it took an event (WM_TAKENEVENT) or
// found nothing more (WM_BUFFEREMPTY), and clears the flow-control flags
// as each message is handled, so that the engine keeps posting.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "display.h"
#include "host_window.h"
#include "sequence.h"

namespace timerhost {

struct PlayConfig {
    std::vector<uint8_t> ports;  // the sequence's ports
    uint8_t clickPort = 1;
    uint32_t bufferSize = 4096;  // events the play buffer holds
    int transpose = 0;           // semitones; the drum channel (10) is left alone
    std::vector<uint8_t> muted;  // channels 0-15
    // Called once the output ports are open, before the clock starts.
    std::function<void()> soundOn;
};

struct PlayResult {
    bool interrupted = false;
    bool finished = false;
    size_t taken = 0;    // WM_TAKENEVENT messages handled
    size_t refills = 0;  // puts into the play buffer after the start
    double wallSeconds = 0;
};

// Plays until the end, or until Ctrl-C.  On return the clock is stopped,
// the ports are closed and no note sounds; the caller then shuts the
// library down.
bool Play(HostSession& session, const Sequence& sequence, const PlayConfig& config, Display& display,
          PlayResult* result, std::string* error);

// Puts events from `*next` on until the buffer's side is full or all are
// in; returns how many went in.
size_t FeedBuffer(CircularBuffer* buf, const std::vector<EventRecord>& events, size_t* next);
// The same from a sequence's cursor, whose events are made as they go in.
size_t FeedBuffer(CircularBuffer* buf, SequenceCursor* cursor);

// Commands that the player gives before the start, for the given ports.
std::vector<uint32_t> ChannelSetupCommands(const PlayConfig& config);

// The metronome: wood blocks on the drum channel, the downbeat higher.
constexpr uint8_t kAccentClick = 76, kBeatClick = 77;
std::vector<uint32_t> ClickCommands(uint8_t port);

}  // namespace timerhost
