// timerhost: play, record and echo MIDI through the TIMER engine.
//
//   timerhost devices                (or timerhost -l)
//   timerhost play FILE.mid [--port N]... [--metronome] [--count-in BARS] ...
//   timerhost record OUT.mid [--input N]... [--count-in BARS] [--thru] ...
//   timerhost record OUT.mid --play FILE.mid [--merge] ...
//   timerhost echo [--input N]... [--port N]...
//   timerhost info FILE.mid [--json]
//   timerhost render FILE.mid OUT.wav [--metronome] [--capture F.mid] ...
//
// When no MIDI output device exists, the built-in synthesizer plays: on the
// audio device if there is one, else into a WAV file.  This file holds the
// options and the dispatch; each verb is in its own file (verbs.h).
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
    // dladdr names the loaded object that holds InitializeDll. If the lookup fails, the text
    // simply has no path.
    if (dladdr(reinterpret_cast<void*>(&InitializeDll), &info) && info.dli_fname)
        text += std::string(" (") + info.dli_fname + ")";
    return text;
}

void AddQuiet(CLI::App* cmd, bool* quiet) {
    cmd->add_flag("-q,--quiet", *quiet, "no position display");
}

// The options write straight into *o while parsing, so it must outlive the parse. Without
// withPorts, as for devices, --port and --connect do not exist and are refused as unknown.
void AddOutputOptions(CLI::App* cmd, OutputOptions* o, bool withPorts) {
    if (withPorts)
        cmd->add_option("-p,--port", o->ports,
                        "output port: its slot or name, or a unique part of the name (see 'timerhost "
                        "devices'); may be repeated");
    auto* synth =
        cmd->add_flag("--synth", o->synth, "use the built-in synthesizer even when MIDI outputs exist");
    // excludes works both ways, so the pair is refused in whichever order it is given.
    cmd->add_flag("--no-synth", o->noSynth, "never use the built-in synthesizer")->excludes(synth);
    cmd->add_option("--soundfont", o->soundfont, "sound font for the built-in synthesizer");
    cmd->add_option("--audio", o->audio, "where the built-in synthesizer plays: auto, device or file")
        ->check(CLI::IsMember({"auto", "device", "file"}));
    // capture_default_str copies the variable's present value into the help text, so a default
    // must be in place before this call.
    cmd->add_option("--wav", o->wav, "WAV file of the built-in synthesizer when it has no audio device")
        ->capture_default_str();
    if (withPorts)
        cmd->add_option("--connect", o->connect,
                        "connect the library's own JACK port (port 0, which then plays too) to this input "
                        "for the whole run");
    cmd->add_option("--capture", o->capture, "also write every message the engine sends to this MIDI file");
    cmd->add_option("--name", o->jackName, "the JACK client name of the library (TIMER by default)");
}

// What to play and how: the options that play and render share.
void AddPieceOptions(CLI::App* cmd, PlayArgs* a) {
    cmd->add_flag("-m,--metronome", a->metronome, "click the beats");
    // Both ends of the range are allowed; a value outside it is a parse error, so the verbs do not
    // see it from the command line.
    cmd->add_option("--count-in", a->countIn, "bars of clicks before the music")->check(CLI::Range(0, 16));
    // Kept as text here: whether it is a bar, a clock time or seconds is not checked during the
    // parse.
    cmd->add_option("--start", a->start,
                    "where to start: bar, bar:beat, m:ss.t (as the display shows) or seconds like 12.5s");
    cmd->add_option("--length", a->length, "play this many seconds of the piece")
        ->check(CLI::NonNegativeNumber);
    // 100 is the written speed; the limits allow a tenth of it up to ten times as fast.
    cmd->add_option("--tempo", a->tempo, "speed in percent")->check(CLI::Range(10, 1000));
    cmd->add_option("--transpose", a->transpose, "semitones (the drum channel stays)")
        ->check(CLI::Range(-48, 48));
    cmd->add_option("--mute", a->mute, "mute a channel (1-16); may be repeated");
    cmd->add_option("--buffer", a->buffer, "events the play buffer holds")->check(CLI::Range(8, 1 << 20));
    AddQuiet(cmd, &a->quiet);
    // Takes exactly two values, so "--loop 5 9" is complete and "--loop 5" is a parse error.
    auto* loop = cmd->add_option("--loop", a->loop,
                                 "play the passage from START to END again and again; each a bar (5), "
                                 "bar:beat (5:3) or seconds (12.5s); END is where it stops")
                     ->expected(2)
                     ->type_name("START END");
    // The names are looked up among the options this command already has, and CLI11 throws on an
    // unknown one, so --start and --length must be added above.
    loop->excludes("--start")->excludes("--length");
    // Refused without --loop, because needs ties it to that option.
    cmd->add_option("--times", a->times, "passes of the loop (0, the default: until Ctrl-C)")->needs(loop);
    cmd->add_option("--track-port", a->trackPorts,
                    "play track TRACK (from 1, as 'info' numbers them) on PORT (as -p takes it) only; may be "
                    "repeated")
        ->type_name("TRACK=PORT");
    cmd->add_flag("--no-sysex", a->noSysex,
                  "leave out the file's system-exclusive messages (a GM or GS reset, a set-up)");
}

// Everything the command line gives, verb by verb.
struct CommandLine {
    bool list = false;
    // One set for each verb that has output options, so a default preset for one, as AddRender
    // does, cannot leak into another. CLI11 holds the addresses of these fields, so the object
    // must stay in place until the parse is over.
    OutputOptions devicesOut, playOut, renderOut, recordOut, echoOut;
    bool devicesQuiet = false;
    PlayArgs play, render;
    RecordArgs record;
    EchoArgs echo;
    std::string infoFile;
    bool infoJson = false, infoQuiet = false;
};

CLI::App* AddDevices(CLI::App& app, CommandLine& c) {
    auto* cmd =
        app.add_subcommand("devices", "list output ports and input devices in the engine's numbering");
    AddOutputOptions(cmd, &c.devicesOut, false);
    AddQuiet(cmd, &c.devicesQuiet);
    return cmd;
}

CLI::App* AddPlay(CLI::App& app, CommandLine& c) {
    auto* cmd = app.add_subcommand("play", "play a Standard MIDI File");
    cmd->add_option("file", c.play.file, "the MIDI file")->required();
    AddOutputOptions(cmd, &c.playOut, true);
    AddPieceOptions(cmd, &c.play);
    cmd->add_option("-i,--input", c.play.syncInput,
                    "with --sync, the input the master's MIDI clock comes on");
    // needs finds --input by name, so that option has to be added first. The tie runs one way:
    // --input without --sync still parses.
    cmd->add_option(
           "--sync", c.play.sync,
           "follow the master's MIDI clock: clock (locked between clocks) or step (a step per clock)")
        ->check(CLI::IsMember({"clock", "step"}))
        ->needs("--input");
    return cmd;
}

CLI::App* AddRender(CLI::App& app, CommandLine& c) {
    // Presets rather than options: render offers neither --synth nor --audio, so the command line
    // cannot change them. "offline" is also a value that the check on --audio would refuse from a
    // user.
    c.renderOut.synth = true;
    c.renderOut.audio = "offline";
    auto* cmd = app.add_subcommand("render",
                                   "play a MIDI file through the engine and the built-in synthesizer into a "
                                   "WAV file, faster than real time");
    cmd->add_option("file", c.render.file, "the MIDI file")->required();
    // Positionals are filled in the order they are added, so the MIDI file comes first and the WAV
    // file second. This is the same field that --wav sets for other verbs.
    cmd->add_option("wav", c.renderOut.wav, "the WAV file to write")->required();
    AddPieceOptions(cmd, &c.render);
    cmd->add_option("--soundfont", c.renderOut.soundfont, "sound font for the built-in synthesizer");
    cmd->add_option("--capture", c.renderOut.capture,
                    "also write every message the engine sends to this MIDI file");
    return cmd;
}

CLI::App* AddRecord(CLI::App& app, CommandLine& c) {
    RecordArgs& ra = c.record;
    auto* cmd = app.add_subcommand("record", "record MIDI input into a Standard MIDI File");
    cmd->add_option("file", ra.file, "the MIDI file to write")->required();
    // Repeated uses collect in ra.inputs, and none is required by the parser.
    cmd->add_option(
        "-i,--input", ra.inputs,
        "input device: its number or name, or a unique part of the name (see 'timerhost devices'); may be "
        "repeated");
    AddOutputOptions(cmd, &c.recordOut, true);
    cmd->add_flag("-m,--metronome", ra.metronome, "click the beats");
    cmd->add_option("--count-in", ra.countIn, "bars of clicks before the take")->check(CLI::Range(0, 16));
    cmd->add_flag("--no-pickup", ra.noPickup,
                  "leave out what is played during the count-in (by default the file starts at the "
                  "count-in's downbeat and keeps it)");
    cmd->add_flag("--thru", ra.thru, "play the input on the output ports as it comes");
    // 0 passes the check, as NonNegativeNumber refuses only values below it.
    cmd->add_option("--length", ra.length, "end the take after this many seconds")
        ->check(CLI::NonNegativeNumber);
    cmd->add_option("--bpm", ra.bpm, "tempo in beats per minute")->capture_default_str();
    cmd->add_option("--meter", ra.meter, "meter, like 4/4 or 6/8")->capture_default_str();
    AddQuiet(cmd, &ra.quiet);
    // The pointer is kept because --merge and --sync below are tied to this option.
    auto* play = cmd->add_option("--play", ra.play,
                                 "play this MIDI file through the engine while recording, and write the take "
                                 "against it (its division and tempo map)");
    // The played file brings its own tempo map, so a tempo or meter given by hand would contradict
    // it. All four names must already be added, since they are looked up here.
    play->excludes("--bpm")->excludes("--meter")->excludes("--no-pickup")->excludes("--thru");
    cmd->add_flag("--merge", ra.merge, "with --play: the file's tracks and the take in one file")
        ->needs(play);
    // Unlike in play, --sync does not demand --input here. It cannot be combined with --play in
    // either order.
    cmd->add_option("--sync", ra.sync,
                    "follow the MIDI clock received on the inputs: clock (locked between clocks) or step (a "
                    "step per clock); --bpm gives the song time per clock")
        ->check(CLI::IsMember({"clock", "step"}))
        ->excludes(play);
    return cmd;
}

CLI::App* AddEcho(CLI::App& app, CommandLine& c) {
    auto* cmd = app.add_subcommand("echo", "play MIDI input on output ports as it comes");
    cmd->add_option("-i,--input", c.echo.inputs, "input device: number or name; may be repeated");
    // Echo takes the full set of output options, --port and --connect included, like play and
    // record.
    AddOutputOptions(cmd, &c.echoOut, true);
    cmd->add_option("--length", c.echo.length, "stop after this many seconds")->check(CLI::NonNegativeNumber);
    AddQuiet(cmd, &c.echo.quiet);
    return cmd;
}

CLI::App* AddInfo(CLI::App& app, CommandLine& c) {
    auto* cmd =
        app.add_subcommand("info", "what a MIDI file holds: tracks, length, tempo map, meters, notes");
    cmd->add_option("file", c.infoFile, "the MIDI file")->required();
    cmd->add_flag("--json", c.infoJson, "as JSON, for scripts");
    AddQuiet(cmd, &c.infoQuiet);
    return cmd;
}

// CLI11's complaint as our own error line; a word where a verb should be
// is named as an unknown command.
int ParseFailure(CLI::App& app, const CLI::ParseError& e, int argc, char** argv) {
    // CLI11 reports requests for help and the version as parse errors with exit code 0; app.exit
    // prints the text and returns that 0.
    if (e.get_exit_code() == 0) return app.exit(e);
    std::string verbs;
    bool known = false;
    // The empty filter returns every defined subcommand, whereas the call without arguments
    // further down returns those found on the command line.
    for (const CLI::App* sub : app.get_subcommands({})) {
        verbs += (verbs.empty() ? "" : ", ") + sub->get_name();
        known = known || (argc > 1 && sub->get_name() == argv[1]);
    }
    // "timerhost plya a.mid" is answered with the unknown word and the list of verbs. A first
    // argument that is an option or a real verb gets CLI11's own message instead.
    if (argc > 1 && argv[1][0] != '-' && !known)
        return Fail(std::string("unknown command '") + argv[1] + "' (the commands are " + verbs + ")");
    std::string what = e.what();
    // Puts the verb in front when one was recognised, as in "play: ..." for a fault in play's
    // options.
    if (!app.get_subcommands().empty()) what = app.get_subcommands().front()->get_name() + ": " + what;
    return Fail(what + " (see 'timerhost --help')");
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"timerhost: play, record and echo MIDI through the TIMER engine"};
    app.name("timerhost");
    // No verb at all must parse, or -l could not stand alone; more than one is refused.
    app.require_subcommand(0, 1);
    app.set_version_flag("-V,--version", VersionText(), "the program's and the library's version");
    CommandLine c;
    app.add_flag("-l,--list", c.list, "list the output ports and input devices, as 'timerhost devices' does");
    CLI::App* devices = AddDevices(app, c);
    CLI::App* play = AddPlay(app, c);
    CLI::App* render = AddRender(app, c);
    CLI::App* record = AddRecord(app, c);
    CLI::App* echo = AddEcho(app, c);
    CLI::App* info = AddInfo(app, c);
    // Checked before parsing: a bare call prints the help on stderr and counts as an error, while
    // --help goes through ParseFailure and returns 0.
    if (argc < 2) {
        std::fputs(app.help().c_str(), stderr);
        return kExitError;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return ParseFailure(app, e, argc, argv);
    }
    // An App tests true once its verb was parsed. With no verb, -l leads to the same listing,
    // using the default output options.
    if (*devices || (c.list && app.get_subcommands().empty())) return RunDevices(c.devicesOut);
    if (*play) return RunPlay(c.play, c.playOut);
    if (*record) return RunRecord(c.record, c.recordOut);
    if (*echo) return RunEcho(c.echo, c.echoOut);
    if (*info) return RunInfo(c.infoFile, c.infoJson);
    // Render shares play's code; the last argument and the presets from AddRender are what set it
    // apart.
    if (*render) return RunPlay(c.render, c.renderOut, true);
    if (c.list) return Fail("-l lists the devices on its own, without a command");
    return Fail("no command given (see 'timerhost --help')");
}
