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
    // A loop: after the sequence, this passage again and again, `passes`
    // passes in all (0: until Ctrl-C).
    const Sequence* repeat = nullptr;
    uint32_t passes = 1;
    // Called once the output ports are open, before the clock starts.
    std::function<void()> soundOn;
    // Called with the position in the file at every WM_PERIOD handled.
    std::function<void(double fileSeconds)> position;
    // Overdub: input recorded while the sequence plays, into this record
    // buffer from the devices of the mask; the recording starts the clock.
    // `drain` is called whenever input may be waiting, and once more after
    // the take has stopped.
    CircularBuffer* record = nullptr;
    uint32_t inputMask = 0;
    std::function<void()> drain;
    // On a terminal, 'q' stops the play as its end does, space pauses
    // and resumes it and the arrows move it a bar back or on.
    bool keys = false;
    // Following a master's MIDI clock (with `record` the take on its input,
    // only drained): -1 no, 0 a step per clock, 1 locked
    // (SetExternalClockMode); song ms per clock.
    int sync = -1;
    uint32_t clockStepMs = 0;
};

struct PlayResult {
    bool interrupted = false;
    bool finished = false;
    bool quit = false;    // stopped with 'q'
    size_t taken = 0;     // WM_TAKENEVENT messages handled
    size_t refills = 0;   // puts into the play buffer after the start
    uint32_t passes = 0;  // passes of a loop begun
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

// What goes into the play buffer: a sequence once, or a loop, made one
// event at a time as it goes in.  Each event put gets the next number as
// its ForwardValue, so WM_TAKENEVENT tells where the engine is.
//
// A loop plays the first sequence and then the passage again and again.
// At the end of every pass but the last, the buffer brings the time base
// back to that of the passage's start (its tempo, then the re-base marker)
// and locates to the passage's start, which silences every note still
// sounding.  With the metronome, a meter command just before each pass's
// end makes the engine click the downbeat at the moment of the locate: a
// meter change right after a locate back counts the click just before it
// as its downbeat and would otherwise leave the first bar without one.
class PlayStream {
public:
    PlayStream(const Sequence& first, const Sequence* repeat, uint32_t passes);

    // Puts events until the buffer's side is full or all are in; returns
    // how many went in.
    size_t Feed(CircularBuffer* buf);
    bool AllIn() const { return done_ && !pending_; }
    // Starts a sequence played once over, from its first event at or
    // after `tick`; the events before it go to `skipped`, in order, and
    // keep their numbers.  False, with nothing changed, for a loop.
    bool Restart(int32_t tick, const std::function<void(const EventRecord&)>& skipped);
    // Whether the event put with this value is the last of all.
    bool IsLast(uint32_t value) const { return !endless_ && value == lastValue_; }
    // The pass (from 0) of the event put with this value.
    uint32_t PassOf(uint32_t value) const;
    // The sequence that a pass plays.
    const Sequence& SequenceOf(uint32_t pass) const { return pass == 0 || !repeat_ ? first_ : *repeat_; }

private:
    // What a pass that another follows adds to its sequence's events: the
    // clicks' commands, before the first event after `clickTick`, and after
    // the last event the commands that lead into the next pass.
    struct LeadOn {
        size_t events = 0;  // of the sequence
        int32_t clickTick = 0;
        std::vector<EventRecord> click, joint;
    };
    LeadOn MakeLeadOn(const Sequence& from) const;
    bool LastPass(uint32_t pass) const { return !endless_ && pass + 1 >= passes_; }
    void BeginPass(uint32_t pass);
    bool Make(EventRecord* event);

    const Sequence& first_;
    const Sequence* repeat_;
    uint32_t passes_;
    bool endless_;
    LeadOn firstOn_, repeatOn_;
    uint32_t pass_ = 0;
    SequenceCursor cursor_;
    const LeadOn* on_ = nullptr;    // null in the last pass
    size_t click_ = 0, joint_ = 0;  // of on_ put
    bool inJoint_ = false, held_ = false, pending_ = false, done_ = false;
    EventRecord heldEvent_{}, pendingEvent_{};
    uint32_t value_ = 0;
    uint32_t firstRepeatValue_ = 0, perRepeat_ = 0, lastValue_ = 0;
};

// Commands that the player gives before the start, for the given ports.
std::vector<uint32_t> ChannelSetupCommands(const PlayConfig& config);

// The metronome: wood blocks on the drum channel, the downbeat higher.
constexpr uint8_t kAccentClick = 76, kBeatClick = 77;
std::vector<uint32_t> ClickCommands(uint8_t port);

}  // namespace timerhost
