// timerhost play and render: a Standard MIDI File through the engine, in
// real time or on the simulated clock.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "device_list.h"
#include "display.h"
#include "host_window.h"
#include "player.h"
#include "render.h"
#include "sequence.h"
#include "sysex_setup.h"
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

// A port slot given as -p takes it; false with `error` set when no usable
// port is so named.
bool PortSlot(const std::string& given, const std::vector<OutputPort>& ports, int* slot, std::string* error) {
    std::vector<std::string> names;
    for (const OutputPort& p : ports) names.push_back(p.name);
    if (!FindDevice(given, names, "output port", slot, error)) return false;
    if (*slot < 0 || size_t(*slot) >= ports.size() || !ports[size_t(*slot)].available) {
        *error = "no output port " + given + " (see 'timerhost devices')";
        return false;
    }
    return true;
}

// Where each track plays: on the port --track-port gives it, else on the
// -p port its Port Number selects (the first -p is 0), else on the port its
// port name names, else on every port.  The capture hears every track.
bool TrackPorts(const PlayArgs& a, const SmfFile& file, const OutputOptions& o, Outputs* outputs,
                std::vector<std::vector<uint8_t>>* trackPorts, std::string* error) {
    const std::vector<OutputPort> ports = ListOutputPorts();
    std::vector<int> chosen(file.tracks.size(), -1);
    for (const std::string& given : a.trackPorts) {
        const size_t eq = given.find('=');
        int track = 0;
        try {
            size_t used = 0;
            track = std::stoi(given.substr(0, eq), &used);
            if (eq == std::string::npos || used != eq) throw std::invalid_argument(given);
        } catch (const std::exception&) {
            *error = "bad --track-port '" + given + "' (give it as TRACK=PORT, like 2=synth)";
            return false;
        }
        if (track < 1 || size_t(track) > file.tracks.size()) {
            *error =
                "--track-port " + given + ": the file has tracks 1 to " + std::to_string(file.tracks.size());
            return false;
        }
        if (!PortSlot(given.substr(eq + 1), ports, &chosen[size_t(track - 1)], error)) return false;
    }
    for (size_t t = 0; t < file.tracks.size(); ++t) {
        const SmfTrack& track = file.tracks[t];
        if (chosen[t] >= 0) continue;
        std::string ignored;
        if (track.portNumber >= 0 && size_t(track.portNumber) < o.ports.size()) {
            if (!PortSlot(o.ports[size_t(track.portNumber)], ports, &chosen[t], error)) return false;
        } else if (!track.portName.empty() &&
                   track.portName.find_first_not_of("0123456789") != std::string::npos &&
                   !PortSlot(track.portName, ports, &chosen[t], &ignored)) {
            chosen[t] = -1;
        }
    }
    trackPorts->assign(file.tracks.size(), {});
    for (size_t t = 0; t < file.tracks.size(); ++t) {
        if (chosen[t] < 0) continue;
        const uint8_t slot = uint8_t(chosen[t]);
        (*trackPorts)[t].push_back(slot);
        if (outputs->captureSlot > 0 && slot != outputs->captureSlot)
            (*trackPorts)[t].push_back(uint8_t(outputs->captureSlot));
        if (std::find(outputs->ports.begin(), outputs->ports.end(), slot) == outputs->ports.end())
            outputs->ports.push_back(slot);
    }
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

// Following a master's clock: a take on its input, only drained, and the
// song time per clock (24 a quarter note) at the piece's tempo at its start.
bool SyncConfig(const PlayArgs& a, const SmfFile& file, const SequenceOptions& so, PlayConfig* pc,
                std::string* error) {
    if (a.sync.empty()) return true;
    std::vector<int> inputs;
    std::vector<std::string> names;
    if (!CheckInputs({a.syncInput}, &inputs, &names, error)) return false;
    if (inputs.empty()) {
        *error = "no input for the master's clock";
        return false;
    }
    pc->record = AllocCircularBuffer(256);
    if (!pc->record) {
        *error = "the engine could not allocate a record buffer";
        return false;
    }
    CircularBuffer* rec = pc->record;
    pc->drain = [rec] { ClearCircularBuffer(rec); };
    pc->inputMask = 1u << inputs.front();
    pc->sync = a.sync == "clock" ? 1 : 0;
    const TempoMap tempo(file);
    const double quarter =
        tempo.SecondsAt(so.startTick + tempo.TicksPerQuarter()) - tempo.SecondsAt(so.startTick);
    pc->clockStepMs = uint32_t(std::max(1L, std::lround(quarter * 1000.0 * 100.0 / a.tempo / 24.0)));
    return true;
}

// The length given is that of the whole run: a loop's passes after the
// first have no count-in; an endless loop gives that of a pass.
void PrintHeader(const PlayArgs& a, const SmfFile& file, const Sequence& sequence, const Sequence& passage,
                 const Outputs& outputs, const std::vector<std::vector<uint8_t>>& trackPorts, bool offline) {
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
    for (size_t t = 0; t < trackPorts.size(); ++t)
        if (!trackPorts[t].empty())
            std::printf("  track %zu%s on port %s\n", t + 1,
                        file.tracks[t].name.empty() ? "" : (" \"" + file.tracks[t].name + "\"").c_str(),
                        PortList(trackPorts[t]).c_str());
    if (outputs.synth && !outputs.synth->ToFile())
        std::printf("synthesizer: %s\n", outputs.synth->Where().c_str());
    std::fflush(stdout);
}

void PrintResult(const PlayResult& result, const OfflineRender& render, bool offline, bool loop) {
    if (offline && result.wallSeconds > 0)
        std::printf("rendered %.1f s in %.2f s: %.0f seconds of music a second\n", render.Seconds(),
                    result.wallSeconds, render.Seconds() / result.wallSeconds);
    std::printf("%s after %.1f s: %zu events, %zu put while playing",
                result.interrupted ? "stopped"
                : result.quit      ? "stopped with q"
                                   : "done",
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
    if (!TrackPorts(a, file, o, &outputs, &so.trackPorts, &error)) return Fail(error);
    so.ports = outputs.ports;
    if (!Sequence::Build(file, so, &sequence, &error)) return Fail(a.file + ": " + error);
    // The passes after the first have no count-in.
    Sequence passage;
    SequenceOptions again = so;
    again.countInBars = 0;
    if (loop && !Sequence::Build(file, again, &passage, &error)) return Fail(a.file + ": " + error);

    PlayConfig pc = PlayConfigFor(a, outputs, &passage);
    pc.keys = !offline;
    const std::vector<const SmfSysex*> setup = a.noSysex ? std::vector<const SmfSysex*>{} : SetupSysex(file);
    // Later ones at their time, in a render too: there the simulated clock
    // stamps them as it does the engine's messages.
    SysexSchedule later(file, so.trackPorts, outputs, sequence);
    const bool schedule = !a.noSysex && !later.Empty();
    if (schedule) pc.position = [&later](double fileSeconds) { later.At(fileSeconds); };
    if (!setup.empty() || schedule) {
        // Once the ports are open and before the count-in.
        pc.soundOn = [soundOn = pc.soundOn, &setup, &outputs, &later, schedule, quiet = a.quiet] {
            if (soundOn) soundOn();
            if (schedule) later.Open();
            if (setup.empty()) return;
            std::string skipped;
            const size_t sent = SendSetupSysex(setup, outputs, &skipped);
            if (!quiet) std::printf("sent %zu of %zu system-exclusive setup messages\n", sent, setup.size());
            if (!skipped.empty())
                std::fprintf(stderr, "timerhost: port %s cannot carry system exclusive: left out there\n",
                             skipped.c_str());
        };
    }
    if (!offline && !SyncConfig(a, file, so, &pc, &error)) return Fail(error);
    Display display(stdout, isatty(STDOUT_FILENO) != 0, a.quiet);
    PrintHeader(a, file, sequence, passage, outputs, so.trackPorts, offline);
    PlayResult result;
    const bool ok = Play(session, sequence, pc, display, &result, &error);
    later.Close();
    if (pc.record) FreeCircularBuffer(pc.record);
    session.Shutdown();
    std::string finishError;
    const bool finished = FinishOutputs(outputs, result.interrupted || result.quit ? 0.3 : 1.5, &finishError);
    if (!ok) return Fail(error);
    if (!finished) return Fail(finishError);
    PrintResult(result, render, offline, loop);
    return result.interrupted ? InterruptedExitCode() : 0;
}

}  // namespace timerhost
