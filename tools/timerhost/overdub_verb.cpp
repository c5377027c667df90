// timerhost record OUT.mid --play FILE.mid: a take over a file.
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "display.h"
#include "host_window.h"
#include "overdub.h"
#include "player.h"
#include "verb_support.h"
#include "verbs.h"

namespace timerhost {

namespace {

// This only has to hold what arrives between two drains, as Take moves the events into a vector
// during the run.
constexpr uint32_t kRecordBufferSize = 16384;

// Owns the engine's buffer, so that an early return from RunOverdub frees it too.
struct Take {
    CircularBuffer* rec = nullptr;
    std::vector<Recorded> events;
    size_t lost = 0;
    ~Take() {
        if (rec) FreeCircularBuffer(rec);
    }
    void Drain() {
        // Counts the drains that found the flag set, not the messages lost; the caller only asks
        // whether it is zero.
        if (rec->PutFailed) ++lost;
        EventRecord e;
        while (GetEvent(rec, &e)) events.push_back({e.Tick, e.ForwardMessage});
    }
};

// The file and what the take needs to know of the command line; false with
// `error` set when they do not fit.
bool ReadPiece(const RecordArgs& a, SmfFile* file, SequenceOptions* so, std::string* error) {
    if (!ReadSmfFile(a.play, file, error)) return false;
    if (file->ticksPerQuarter == 0) {
        *error = a.play + ": a take over a file needs a file in metrical time, not SMPTE time";
        return false;
    }
    // Checked before playing, so that a bad path is reported before anyone has performed the take.
    if (!CanWrite(a.file)) {
        *error = a.file + ": cannot be written";
        return false;
    }
    so->countInBars = a.countIn;
    so->metronome = a.metronome;
    so->lengthSeconds = a.length;
    // Just enough for the trial build; RunOverdub puts the chosen ports here before it builds the
    // sequence that plays.
    so->ports = {1};
    Sequence check;
    // Once before any device is set up, as play does.
    if (!Sequence::Build(*file, *so, &check, error)) {
        *error = a.play + ": " + *error;
        return false;
    }
    return true;
}

}  // namespace

int RunOverdub(const RecordArgs& a, const OutputOptions& o) {
    std::string error;
    SmfFile file;
    SequenceOptions so;
    if (!ReadPiece(a, &file, &so, &error)) return Fail(error);
    InstallInterruptHandler();
    Outputs outputs;
    if (!PrepareJack(o, &outputs, &error)) return Fail(error);
    HostSession session;
    if (!session.Open(&error)) return Fail(error);
    RecordConfig rc;
    rc.path = a.file;
    std::vector<int> inputs;
    if (!CheckInputs(a.inputs, &inputs, &rc.inputNames, &error)) return Fail(error);
    // CheckInputs' names are indexed by input number. The list is rebuilt to run parallel to
    // `rc.inputs`, because WriteOverdub names track i from entry i.
    std::vector<std::string> names = rc.inputNames;
    rc.inputNames.clear();
    for (int i : inputs) {
        rc.inputs.push_back(uint32_t(i));
        rc.inputNames.push_back(names[size_t(i)]);
    }
    if (!SetUpOutputs(o, true, &outputs, &error) || !ChoosePorts(o, true, &outputs, &error))
        return Fail(error);
    WatchOutputs(&outputs, true);
    so.ports = outputs.ports;
    Sequence sequence;
    if (!Sequence::Build(file, so, &sequence, &error)) return Fail(a.play + ": " + error);

    Take take;
    take.rec = AllocCircularBuffer(kRecordBufferSize);
    if (!take.rec) return Fail("the engine could not allocate its record buffer");
    PlayConfig pc;
    pc.ports = outputs.ports;
    pc.clickPort = outputs.clickPort;
    pc.record = take.rec;
    // One bit per input number: inputs 0 and 2 give a mask of 5.
    for (uint32_t i : rc.inputs) pc.inputMask |= 1u << i;
    // The callback holds a reference to `take`, which therefore has to outlive the call to Play.
    pc.drain = [&take] { take.Drain(); };
    std::string from;
    for (const std::string& n : rc.inputNames) from += (from.empty() ? "" : ", ") + n;
    std::printf("recording from %s into %s over %s (%.1f s), on port %s; Ctrl-C ends the take\n",
                from.c_str(), a.file.c_str(), a.play.c_str(), sequence.PlaySeconds(),
                PortList(outputs.ports).c_str());
    std::fflush(stdout);
    Display display(stdout, isatty(STDOUT_FILENO) != 0, a.quiet);
    PlayResult played;
    const bool ok = Play(session, sequence, pc, display, &played, &error);
    session.Shutdown();
    // Kept apart from `error`, so that a failure here does not replace the one from Play. Both
    // results are looked at only after the session and the outputs are closed.
    std::string finishError;
    const bool finished = FinishOutputs(outputs, 0.5, &finishError);
    if (!ok) return Fail(error);
    if (!finished) return Fail(finishError);
    RecordResult result;
    const TempoMap tempo(file);
    // A take that was cut short passes the start of the passage, which is merely a lower bound:
    // WriteOverdub raises it to the last recorded event, and notes still held end there. A
    // finished one closes them at the end of the passage, or at a later last event.
    const int64_t end =
        std::llround(tempo.TickAt(played.finished ? sequence.EndSeconds() : sequence.StartSeconds()));
    if (!WriteOverdub(file, sequence, rc, take.events, end, a.merge, &result, &error)) return Fail(error);
    std::printf("recorded %zu events (%zu notes) over %s, %.1f s, into %s\n", result.events, result.notes,
                a.play.c_str(), played.wallSeconds, a.file.c_str());
    if (take.lost) std::printf("warning: the record buffer overflowed; some input was lost\n");
    // An interrupted take has been written like any other by now; only the exit code tells them
    // apart.
    return played.interrupted ? InterruptedExitCode() : 0;
}

}  // namespace timerhost
