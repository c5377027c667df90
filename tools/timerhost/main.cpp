// timerhost: play, record and echo MIDI through the TIMER engine.
//
//   timerhost devices
//   timerhost play FILE.mid [--port N]... [--metronome] [--count-in BARS] ...
//   timerhost record OUT.mid [--input N]... [--count-in BARS] [--thru] ...
//   timerhost echo [--input N]... [--port N]...
//   timerhost info FILE.mid [--json]
//   timerhost render FILE.mid OUT.wav [--metronome] [--capture F.mid] ...
//
// When no MIDI output device exists, the built-in synthesizer plays: on the
// audio device if there is one, else into a WAV file.
#include <dlfcn.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "info.h"
#include "timer.h"
#include "verb_support.h"
#include "verbs.h"

using namespace timerhost;

namespace {

// The version of the program and of the library it runs on (the one the
// dynamic loader found).
std::string VersionText() {
    std::string text = "timerhost " TIMERHOST_VERSION "\nTIMER library " TIMERHOST_VERSION;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&InitializeDll), &info) && info.dli_fname)
        text += std::string(" (") + info.dli_fname + ")";
    return text;
}

void AddOutputOptions(CLI::App* cmd, OutputOptions* o, bool withPorts) {
    if (withPorts)
        cmd->add_option("-p,--port", o->ports,
                        "output port: its slot or name, or a unique part of the name (see 'timerhost "
                        "devices'); may be repeated");
    auto* synth =
        cmd->add_flag("--synth", o->synth, "use the built-in synthesizer even when MIDI outputs exist");
    cmd->add_flag("--no-synth", o->noSynth, "never use the built-in synthesizer")->excludes(synth);
    cmd->add_option("--soundfont", o->soundfont, "sound font for the built-in synthesizer");
    cmd->add_option("--audio", o->audio, "where the built-in synthesizer plays: auto, device or file")
        ->check(CLI::IsMember({"auto", "device", "file"}));
    cmd->add_option("--wav", o->wav, "WAV file of the built-in synthesizer when it has no audio device")
        ->capture_default_str();
    if (withPorts)
        cmd->add_option("--connect", o->connect,
                        "connect the library's own JACK port (port 0, which then plays too) to this input "
                        "for the whole run");
    cmd->add_option("--capture", o->capture, "also write every message the engine sends to this MIDI file");
}

// What to play and how: the options that play and render share.
void AddPieceOptions(CLI::App* cmd, PlayArgs* a) {
    cmd->add_flag("-m,--metronome", a->metronome, "click the beats");
    cmd->add_option("--count-in", a->countIn, "bars of clicks before the music")->check(CLI::Range(0, 16));
    cmd->add_option("--start", a->start, "where to start: bar, bar:beat, or seconds like 12.5s");
    cmd->add_option("--length", a->length, "play this many seconds of the piece")
        ->check(CLI::NonNegativeNumber);
    cmd->add_option("--tempo", a->tempo, "speed in percent")->check(CLI::Range(10, 1000));
    cmd->add_option("--transpose", a->transpose, "semitones (the drum channel stays)")
        ->check(CLI::Range(-48, 48));
    cmd->add_option("--mute", a->mute, "mute a channel (1-16); may be repeated");
    cmd->add_option("--buffer", a->buffer, "events the play buffer holds")->check(CLI::Range(8, 1 << 20));
    cmd->add_flag("-q,--quiet", a->quiet, "no position display");
    auto* loop = cmd->add_option("--loop", a->loop,
                                 "play the passage from START to END again and again; each a bar (5), "
                                 "bar:beat (5:3) or seconds (12.5s); END is where it stops")
                     ->expected(2)
                     ->type_name("START END");
    loop->excludes("--start")->excludes("--length");
    cmd->add_option("--times", a->times, "passes of the loop (0, the default: until Ctrl-C)")->needs(loop);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"timerhost: play, record and echo MIDI through the TIMER engine"};
    app.name("timerhost");
    app.require_subcommand(1);
    app.set_version_flag("--version", VersionText(), "the program's and the library's version");

    OutputOptions devicesOut, playOut, recordOut, echoOut;
    auto* devices =
        app.add_subcommand("devices", "list output ports and input devices in the engine's numbering");
    AddOutputOptions(devices, &devicesOut, false);

    PlayArgs pa;
    auto* play = app.add_subcommand("play", "play a Standard MIDI File");
    play->add_option("file", pa.file, "the MIDI file")->required();
    AddOutputOptions(play, &playOut, true);
    AddPieceOptions(play, &pa);

    PlayArgs renderArgs;
    OutputOptions renderOut;
    renderOut.synth = true;
    renderOut.audio = "offline";
    auto* render = app.add_subcommand(
        "render",
        "play a MIDI file through the engine and the built-in synthesizer into a WAV file, "
        "faster than real time");
    render->add_option("file", renderArgs.file, "the MIDI file")->required();
    render->add_option("wav", renderOut.wav, "the WAV file to write")->required();
    AddPieceOptions(render, &renderArgs);
    render->add_option("--soundfont", renderOut.soundfont, "sound font for the built-in synthesizer");
    render->add_option("--capture", renderOut.capture,
                       "also write every message the engine sends to this MIDI file");

    RecordArgs ra;
    auto* record = app.add_subcommand("record", "record MIDI input into a Standard MIDI File");
    record->add_option("file", ra.file, "the MIDI file to write")->required();
    record->add_option(
        "-i,--input", ra.inputs,
        "input device: its number or name, or a unique part of the name (see 'timerhost devices'); may be "
        "repeated");
    AddOutputOptions(record, &recordOut, true);
    record->add_flag("-m,--metronome", ra.metronome, "click the beats");
    record->add_option("--count-in", ra.countIn, "bars of clicks before the take")->check(CLI::Range(0, 16));
    record->add_flag("--no-pickup", ra.noPickup,
                     "leave out what is played during the count-in (by default the file starts at the "
                     "count-in's downbeat and keeps it)");
    record->add_flag("--thru", ra.thru, "play the input on the output ports as it comes");
    record->add_option("--length", ra.length, "end the take after this many seconds")
        ->check(CLI::NonNegativeNumber);
    record->add_option("--bpm", ra.bpm, "tempo in beats per minute")->capture_default_str();
    record->add_option("--meter", ra.meter, "meter, like 4/4 or 6/8")->capture_default_str();

    EchoArgs ea;
    auto* echo = app.add_subcommand("echo", "play MIDI input on output ports as it comes");
    echo->add_option("-i,--input", ea.inputs, "input device: number or name; may be repeated");
    AddOutputOptions(echo, &echoOut, true);
    echo->add_option("--length", ea.length, "stop after this many seconds")->check(CLI::NonNegativeNumber);

    std::string infoFile;
    bool infoJson = false;
    auto* info =
        app.add_subcommand("info", "what a MIDI file holds: tracks, length, tempo map, meters, notes");
    info->add_option("file", infoFile, "the MIDI file")->required();
    info->add_flag("--json", infoJson, "as JSON, for scripts");

    if (argc < 2) {
        std::fputs(app.help().c_str(), stderr);
        return kExitError;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : kExitError;
    }
    if (*devices) return RunDevices(devicesOut);
    if (*play) return RunPlay(pa, playOut);
    if (*record) return RunRecord(ra, recordOut);
    if (*echo) return RunEcho(ea, echoOut);
    if (*info) return RunInfo(infoFile, infoJson);
    if (*render) return RunPlay(renderArgs, renderOut, true);
    return kExitError;
}
