// timerhost play and render: a Standard MIDI File through the engine, in
// real time or on the simulated clock.
#include <unistd.h>

#include <cstdio>

#include "display.h"
#include "host_window.h"
#include "player.h"
#include "render.h"
#include "sequence.h"
#include "verb_support.h"
#include "verbs.h"

namespace timerhost {

namespace {

// The sequence's options from the command line: the start, the loop, the
// speed; false with `error` set when they do not fit the file.
bool PieceOptions(const PlayArgs& a, const SmfFile& file, bool offline, SequenceOptions* so,
                  std::string* error) {
    if (!ParseStart(a.start, file, &so->startTick, error)) return false;
    so->lengthSeconds = a.length;
    if (!a.loop.empty()) {
        double endTick = 0;
        if (!ParseStart(a.loop[0], file, &so->startTick, error) ||
            !ParseStart(a.loop[1], file, &endTick, error))
            return false;
        if (endTick <= so->startTick) {
            *error = "the loop must end after it starts";
            return false;
        }
        const TempoMap tempo(file);
        so->lengthSeconds = tempo.SecondsAt(endTick) - tempo.SecondsAt(so->startTick);
        if (offline && a.times == 0) {
            *error = "a render plays a loop only --times N times";
            return false;
        }
    }
    for (int ch : a.mute) {
        if (ch < 1 || ch > 16) {
            *error = "no MIDI channel " + std::to_string(ch) + " (channels are 1 to 16)";
            return false;
        }
    }
    so->tempoPercent = a.tempo;
    so->countInBars = a.countIn;
    so->metronome = a.metronome;
    so->ports = {1};
    return true;
}

PlayConfig PlayConfigFor(const PlayArgs& a, const Outputs& outputs, const Sequence* passage) {
    PlayConfig pc;
    pc.ports = outputs.ports;
    pc.clickPort = outputs.clickPort;
    pc.bufferSize = a.buffer;
    pc.transpose = a.transpose;
    for (int ch : a.mute) pc.muted.push_back(uint8_t(ch - 1));
    if (outputs.connector) {
        // The first notes go to the connected input too.
        LibraryPortConnector* connector = outputs.connector.get();
        pc.soundOn = [connector] { connector->WaitForConnection(2.0); };
    }
    if (!a.loop.empty()) {
        pc.repeat = passage;
        pc.passes = a.times;
    }
    return pc;
}

// The length given is that of the whole run: a loop's passes after the
// first have no count-in; an endless loop gives that of a pass.
void PrintHeader(const PlayArgs& a, const SmfFile& file, const Sequence& sequence, const Sequence& passage,
                 const Outputs& outputs, bool offline) {
    char length[64];
    if (a.loop.empty()) {
        std::snprintf(length, sizeof length, "%.1f s", sequence.PlaySeconds());
    } else if (a.times == 0) {
        std::snprintf(length, sizeof length, "%.1f s a pass, until Ctrl-C", passage.PlaySeconds());
    } else {
        std::snprintf(length, sizeof length, "%.1f s in %u passes",
                      sequence.PlaySeconds() + (a.times - 1) * passage.PlaySeconds(), a.times);
    }
    std::printf("%s %s: %zu tracks, %zu notes, %s to %s (%s), on port %s\n",
                offline ? "rendering" : "playing", a.file.c_str(), file.tracks.size(), sequence.NoteCount(),
                Display::Clock(sequence.StartSeconds()).c_str(),
                Display::Clock(sequence.EndSeconds()).c_str(), length, PortList(outputs.ports).c_str());
    if (outputs.synth && !outputs.synth->ToFile())
        std::printf("synthesizer: %s\n", outputs.synth->Where().c_str());
    std::fflush(stdout);
}

void PrintResult(const PlayResult& result, const OfflineRender& render, bool offline, bool loop) {
    if (offline && result.wallSeconds > 0)
        std::printf("rendered %.1f s in %.2f s: %.0f seconds of music a second\n", render.Seconds(),
                    result.wallSeconds, render.Seconds() / result.wallSeconds);
    std::printf("%s after %.1f s: %zu events, %zu put while playing", result.interrupted ? "stopped" : "done",
                result.wallSeconds, result.taken, result.refills);
    std::printf(loop ? ", %u passes of the loop\n" : "\n", result.passes);
}

}  // namespace

int RunPlay(const PlayArgs& a, const OutputOptions& o, bool offline) {
    std::string error;
    SmfFile file;
    if (!ReadSmfFile(a.file, &file, &error)) return Fail(error);
    SequenceOptions so;
    if (!PieceOptions(a, file, offline, &so, &error)) return Fail(error);
    const bool loop = !a.loop.empty();
    Sequence sequence;
    // Once before any device is set up, so that a start after the end
    // leaves no empty capture or WAV file behind.
    if (!Sequence::Build(file, so, &sequence, &error)) return Fail(a.file + ": " + error);

    InstallInterruptHandler();
    OfflineRender render;
    if (offline) render.Begin();
    Outputs outputs;
    if (!PrepareJack(o, &outputs, &error)) return Fail(error);
    HostSession session;
    if (!session.Open(&error)) return Fail(error);
    if (!SetUpOutputs(o, true, &outputs, &error) || !ChoosePorts(o, true, &outputs, &error))
        return Fail(error);
    if (!offline) WatchOutputs(&outputs, false);
    if (offline) render.Attach(session, outputs.synth.get());
    so.ports = outputs.ports;
    if (!Sequence::Build(file, so, &sequence, &error)) return Fail(a.file + ": " + error);
    // The passes after the first have no count-in.
    Sequence passage;
    SequenceOptions again = so;
    again.countInBars = 0;
    if (loop && !Sequence::Build(file, again, &passage, &error)) return Fail(a.file + ": " + error);

    const PlayConfig pc = PlayConfigFor(a, outputs, &passage);
    Display display(stdout, isatty(STDOUT_FILENO) != 0, a.quiet);
    PrintHeader(a, file, sequence, passage, outputs, offline);
    PlayResult result;
    const bool ok = Play(session, sequence, pc, display, &result, &error);
    session.Shutdown();
    std::string finishError;
    const bool finished = FinishOutputs(outputs, result.interrupted ? 0.3 : 1.5, &finishError);
    if (!ok) return Fail(error);
    if (!finished) return Fail(finishError);
    PrintResult(result, render, offline, loop);
    return result.interrupted ? InterruptedExitCode() : 0;
}

}  // namespace timerhost
