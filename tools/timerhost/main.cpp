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
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture_output.h"
#include "custom_devices.h"
#include "device_list.h"
#include "display.h"
#include "echo.h"
#include "fluid_output.h"
#include "host_window.h"
#include "info.h"
#include "jack_connect.h"
#include "player.h"
#include "recorder.h"
#include "render.h"
#include "sequence.h"
#include "smf_reader.h"

using namespace timerhost;

namespace {

constexpr int kExitError = 1;

// The version of the program and of the library it runs on (the one the
// dynamic loader found).
std::string VersionText() {
    std::string text = "timerhost " TIMERHOST_VERSION "\nTIMER library " TIMERHOST_VERSION;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&InitializeDll), &info) && info.dli_fname)
        text += std::string(" (") + info.dli_fname + ")";
    return text;
}

int Fail(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "timerhost: %s\n", message.c_str());
    return kExitError;
}

// ---- Outputs: the built-in synthesizer, the capture, the port choice ----

struct OutputOptions {
    std::vector<std::string> ports;  // numbers or names
    bool synth = false;
    bool noSynth = false;
    std::string soundfont;
    std::string audio = "auto";
    std::string wav = "timerhost.wav";
    std::string capture;
    std::string connect;  // a JACK input for the library's own port
};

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

struct Outputs {
    std::unique_ptr<FluidOutput> synth;
    std::unique_ptr<CaptureOutput> capture;
    std::unique_ptr<TappedDevice> tappedSynth;  // the synthesizer, with the capture listening
    std::unique_ptr<LibraryPortConnector> connector;
    std::vector<std::unique_ptr<ListedDevice>> listed;
    std::vector<uint8_t> ports;  // where the music goes
    uint8_t clickPort = 1;
    int synthSlot = -1, captureSlot = -1;
};

// Starts the custom devices the options ask for and registers them.  With
// `needSound` false only an explicit --synth starts the synthesizer; with
// `listOnly` they are registered by name only, to be listed.
bool SetUpOutputs(const OutputOptions& o, bool needSound, Outputs* out, std::string* error,
                  bool listOnly = false) {
    const uint32_t systemOutputs = SystemOutputCount();
    // Whether or not ports are named, so that the numbers stay those that
    // 'timerhost devices' shows.
    const bool synth = o.synth || (needSound && !o.noSynth && systemOutputs == 0);
    std::vector<OutputDevice*> devices;
    if (listOnly) {
        if (synth) out->listed.push_back(std::make_unique<ListedDevice>(FluidOutput::kName, MOD_SYNTH));
        if (!o.capture.empty())
            out->listed.push_back(std::make_unique<ListedDevice>("capture " + o.capture, MOD_MIDIPORT));
        for (auto& d : out->listed) devices.push_back(d.get());
        if (!devices.empty()) RegisterCustomDevices(devices);
        return true;
    }
    if (!o.connect.empty()) {
        out->connector = std::make_unique<LibraryPortConnector>();
        if (!out->connector->Start(o.connect, error)) return false;
    }
    if (synth) {
        out->synth = std::make_unique<FluidOutput>();
        FluidOutput::Options fo;
        fo.soundfont = o.soundfont;
        fo.audio = o.audio == "device"    ? FluidOutput::Audio::kDevice
                   : o.audio == "file"    ? FluidOutput::Audio::kFile
                   : o.audio == "offline" ? FluidOutput::Audio::kOffline
                                          : FluidOutput::Audio::kAuto;
        fo.wavPath = o.wav;
        if (!out->synth->Start(fo, error)) return false;
        out->synthSlot = int(devices.size()) + 1;
        devices.push_back(out->synth.get());
    }
    if (!o.capture.empty()) {
        out->capture = std::make_unique<CaptureOutput>();
        if (!out->capture->Start(o.capture, error)) return false;
        out->captureSlot = int(devices.size()) + 1;
        devices.push_back(out->capture.get());
        out->capture->AddPort(uint8_t(out->captureSlot), out->capture->Name());
        if (out->synth) {
            out->tappedSynth =
                std::make_unique<TappedDevice>(out->synth.get(), out->capture.get(), uint8_t(out->synthSlot));
            devices[size_t(out->synthSlot - 1)] = out->tappedSynth.get();
            out->capture->AddPort(uint8_t(out->synthSlot), out->synth->Name());
        }
    }
    if (!devices.empty()) RegisterCustomDevices(devices);
    return true;
}

// The port slots to play on: those asked for, else the synthesizer or the
// first system device; the capture always listens.
bool ChoosePorts(const OutputOptions& o, bool required, Outputs* out, std::string* error) {
    if (!required && o.ports.empty() && out->synthSlot < 0 && out->captureSlot < 0 && !out->connector)
        return true;
    const std::vector<OutputPort> ports = ListOutputPorts();
    const uint32_t custom = static_cast<uint32_t>(CustomDevices().size());
    std::vector<std::string> names;
    for (const OutputPort& p : ports) names.push_back(p.name);
    std::vector<uint8_t> chosen;
    for (const std::string& given : o.ports) {
        int p = 0;
        if (!FindDevice(given, names, "output port", &p, error)) return false;
        const bool exists = p >= 0 && size_t(p) < ports.size() && ports[size_t(p)].available;
        if (!exists) {
            std::string why = "no output port " + std::to_string(p) + " (ports 0 to " +
                              std::to_string(ports.size() - 1) + " exist, see 'timerhost devices')";
            if (SystemOutputCount() == 0)
                why += "; no MIDI output device is there: is the JACK server running?";
            if (p == 0) why = "the mapper (port 0) needs a running MIDI system: is the JACK server running?";
            *error = why;
            return false;
        }
        if (std::find(chosen.begin(), chosen.end(), uint8_t(p)) == chosen.end()) chosen.push_back(uint8_t(p));
    }
    if (chosen.empty()) {
        if (out->synthSlot > 0) {
            chosen.push_back(uint8_t(out->synthSlot));
        } else if (SystemOutputCount() > 0) {
            chosen.push_back(uint8_t(custom + 1));
        }
    }
    // The library's own port, to be connected.
    if (out->connector && std::find(chosen.begin(), chosen.end(), 0) == chosen.end()) chosen.push_back(0);
    if (!chosen.empty()) out->clickPort = chosen.front();
    if (out->captureSlot > 0 &&
        std::find(chosen.begin(), chosen.end(), uint8_t(out->captureSlot)) == chosen.end())
        chosen.push_back(uint8_t(out->captureSlot));
    if (chosen.empty() && required) {
        *error =
            "no output device to play on (use --synth, --capture, or start a JACK server with a MIDI output)";
        return false;
    }
    if (out->clickPort == 0 && !chosen.empty()) out->clickPort = chosen.front();
    out->ports = chosen;
    return true;
}

std::string PortList(const std::vector<uint8_t>& ports) {
    const std::vector<OutputPort> all = ListOutputPorts();
    std::string s;
    for (uint8_t p : ports) {
        if (!s.empty()) s += ", ";
        s += std::to_string(p);
        if (p < all.size()) s += " (" + all[p].name + ")";
    }
    return s;
}

// Stops the devices after the library has let go of them and says where
// their output went.
bool FinishOutputs(Outputs& o, double tailSeconds, std::string* error) {
    bool ok = true;
    if (o.connector) {
        o.connector->Stop();
        std::printf("connected the library's port to %s (%zu times)\n", o.connector->Input().c_str(),
                    o.connector->Connections());
    }
    if (o.synth) {
        o.synth->Finish(tailSeconds);
        if (o.synth->ToFile()) {
            std::printf("synthesizer: %s (%.1f s of audio)\n", o.synth->Where().c_str(),
                        o.synth->WavSeconds());
        }
    }
    if (o.capture) {
        if (!o.capture->Finish(error)) {
            ok = false;
        } else {
            std::printf("capture: %s (%zu messages)\n", o.capture->Path().c_str(), o.capture->MessageCount());
        }
    }
    return ok;
}

// ---- Positions, inputs, files ------------------------------------------

bool CanWrite(const std::string& path) {
    if (access(path.c_str(), F_OK) == 0) return access(path.c_str(), W_OK) == 0;
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return access(dir.c_str(), W_OK) == 0;
}

// "17" or "17:3" (bar, beat), or "12.5s" (seconds).
bool ParseStart(const std::string& text, const SmfFile& file, double* tick, std::string* error) {
    if (text.empty()) {
        *tick = 0;
        return true;
    }
    TempoMap tempo(file);
    MeterMap meter(file, tempo.TicksPerQuarter());
    try {
        size_t used = 0;
        if (text.back() == 's') {
            const double seconds = std::stod(text.substr(0, text.size() - 1), &used);
            if (used != text.size() - 1 || seconds < 0) throw std::invalid_argument(text);
            *tick = tempo.TickAt(seconds);
            return true;
        }
        const size_t colon = text.find(':');
        const long bar = std::stol(text.substr(0, colon), &used);
        if (used != (colon == std::string::npos ? text.size() : colon) || bar < 1)
            throw std::invalid_argument(text);
        double beat = 1;
        if (colon != std::string::npos) {
            beat = std::stod(text.substr(colon + 1), &used);
            if (used != text.size() - colon - 1 || beat < 1) throw std::invalid_argument(text);
        }
        const double barTick = meter.TickOf(bar);
        if (beat > meter.At(int64_t(barTick)).numerator + 0.999) {
            *error = "bar " + std::to_string(bar) + " has no beat " + text.substr(colon + 1);
            return false;
        }
        *tick = meter.TickOf(bar, beat);
        return true;
    } catch (const std::exception&) {
        *error = "bad start position '" + text + "' (give a bar, bar:beat, or seconds like 12.5s)";
        return false;
    }
}

// Input devices, by number or name, checked against the devices the
// engine has.
bool CheckInputs(const std::vector<std::string>& given, std::vector<int>* inputs,
                 std::vector<std::string>* names, std::string* error) {
    *names = ListInputDevices();
    if (names->empty()) {
        *error = "there is no MIDI input device (is a JACK server running, with a MIDI source?)";
        return false;
    }
    inputs->clear();
    for (const std::string& g : given) {
        int i = 0;
        if (!FindDevice(g, *names, "input device", &i, error)) return false;
        inputs->push_back(i);
    }
    if (inputs->empty()) inputs->push_back(0);
    for (int i : *inputs) {
        if (i < 0 || size_t(i) >= names->size()) {
            *error = "no input device " + std::to_string(i) + " (there are " + std::to_string(names->size()) +
                     ", see 'timerhost devices')";
            return false;
        }
    }
    return true;
}

// ---- The subcommands ---------------------------------------------------

int RunDevices(const OutputOptions& o) {
    HostSession session;
    std::string error;
    if (!session.Open(&error)) return Fail(error);
    Outputs outputs;
    if (!SetUpOutputs(o, true, &outputs, &error, true)) return Fail(error);
    std::printf("Output ports (port slot = device number + 1; slot 0 is the mapper):\n");
    for (const OutputPort& p : ListOutputPorts()) {
        const std::string device = p.device < 0 ? "mapper" : "device " + std::to_string(p.device);
        std::printf("  port %2u  %-10s %s%s\n", p.slot, device.c_str(), p.name.c_str(),
                    p.custom ? "  [built in]" : "");
    }
    const std::vector<std::string> names = ListInputDevices();
    std::printf("Input devices:\n");
    if (names.empty()) std::printf("  none\n");
    for (size_t i = 0; i < names.size(); ++i) std::printf("  input %2zu  %s\n", i, names[i].c_str());
    std::printf("-p and -i take the number or the name, or a part of the name that no other has.\n");
    session.Shutdown();
    return 0;
}

struct PlayArgs {
    std::string file;
    bool metronome = false;
    uint32_t countIn = 0;
    std::string start;
    double length = 0;
    uint32_t tempo = 100;
    int transpose = 0;
    std::vector<int> mute;
    uint32_t buffer = 4096;
    bool quiet = false;
    std::vector<std::string> loop;  // START END
    uint32_t times = 0;             // passes of the loop; 0 = until Ctrl-C
    std::string sync;               // "", "clock" or "step"
    std::string syncInput;          // the input the master's clock comes on
};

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

// With `offline` set, renders on the simulated clock (see render.h).
int RunPlay(const PlayArgs& a, const OutputOptions& o, bool offline = false) {
    std::string error;
    SmfFile file;
    if (!ReadSmfFile(a.file, &file, &error)) return Fail(error);
    SequenceOptions so;
    if (!ParseStart(a.start, file, &so.startTick, &error)) return Fail(error);
    const bool loop = !a.loop.empty();
    double loopSeconds = 0;
    if (loop) {
        double endTick = 0;
        if (!ParseStart(a.loop[0], file, &so.startTick, &error) ||
            !ParseStart(a.loop[1], file, &endTick, &error))
            return Fail(error);
        if (endTick <= so.startTick) return Fail("the loop must end after it starts");
        const TempoMap tempo(file);
        loopSeconds = tempo.SecondsAt(endTick) - tempo.SecondsAt(so.startTick);
        if (offline && a.times == 0) return Fail("a render plays a loop only --times N times");
    }
    for (int ch : a.mute)
        if (ch < 1 || ch > 16)
            return Fail("no MIDI channel " + std::to_string(ch) + " (channels are 1 to 16)");

    so.lengthSeconds = a.length;
    if (loop) so.lengthSeconds = loopSeconds;
    so.tempoPercent = a.tempo;
    so.countInBars = a.countIn;
    so.metronome = a.metronome;
    so.ports = {1};
    Sequence sequence;
    // Once before any device is set up, so that a start after the end
    // leaves no empty capture or WAV file behind.
    if (!Sequence::Build(file, so, &sequence, &error)) return Fail(a.file + ": " + error);

    InstallInterruptHandler();
    OfflineRender render;
    if (offline) render.Begin();
    HostSession session;
    if (!session.Open(&error)) return Fail(error);
    Outputs outputs;
    if (!SetUpOutputs(o, true, &outputs, &error) || !ChoosePorts(o, true, &outputs, &error))
        return Fail(error);
    if (offline) render.Attach(session, outputs.synth.get());
    so.ports = outputs.ports;
    if (!Sequence::Build(file, so, &sequence, &error)) return Fail(a.file + ": " + error);
    // The passes after the first have no count-in.
    Sequence passage;
    SequenceOptions again = so;
    again.countInBars = 0;
    if (loop && !Sequence::Build(file, again, &passage, &error)) return Fail(a.file + ": " + error);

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
    if (loop) {
        pc.repeat = &passage;
        pc.passes = a.times;
    }
    if (!a.sync.empty()) {
        std::vector<int> inputs;
        std::vector<std::string> names;
        if (!CheckInputs({a.syncInput}, &inputs, &names, &error) || inputs.empty()) return Fail(error);
        pc.sync = a.sync == "clock" ? 1 : 0;
        pc.syncInput = uint32_t(inputs.front());
        // Song time per clock (24 a quarter note) at the start's tempo.
        const TempoMap tempo(file);
        const double quarter =
            tempo.SecondsAt(so.startTick + tempo.TicksPerQuarter()) - tempo.SecondsAt(so.startTick);
        pc.clockStepMs = uint32_t(std::max(1L, std::lround(quarter * 1000.0 * 100.0 / a.tempo / 24.0)));
    }

    const bool terminal = isatty(STDOUT_FILENO) != 0;
    Display display(stdout, terminal, a.quiet);
    std::printf("%s %s: %zu tracks, %zu notes, %s to %s (%.1f s), on port %s\n",
                offline ? "rendering" : "playing", a.file.c_str(), file.tracks.size(), sequence.NoteCount(),
                Display::Clock(sequence.StartSeconds()).c_str(),
                Display::Clock(sequence.EndSeconds()).c_str(), sequence.PlaySeconds(),
                PortList(outputs.ports).c_str());
    if (outputs.synth && !outputs.synth->ToFile())
        std::printf("synthesizer: %s\n", outputs.synth->Where().c_str());
    std::fflush(stdout);

    PlayResult result;
    const bool ok = Play(session, sequence, pc, display, &result, &error);
    session.Shutdown();
    std::string finishError;
    const bool finished = FinishOutputs(outputs, result.interrupted ? 0.3 : 1.5, &finishError);
    if (!ok) return Fail(error);
    if (!finished) return Fail(finishError);
    if (offline && result.wallSeconds > 0)
        std::printf("rendered %.1f s in %.2f s: %.0f seconds of music a second\n", render.Seconds(),
                    result.wallSeconds, render.Seconds() / result.wallSeconds);
    std::printf("%s after %.1f s: %zu events, %zu put while playing", result.interrupted ? "stopped" : "done",
                result.wallSeconds, result.taken, result.refills);
    std::printf(loop ? ", %u passes of the loop\n" : "\n", result.passes);
    return result.interrupted ? InterruptedExitCode() : 0;
}

struct RecordArgs {
    std::string file;
    std::vector<std::string> inputs;
    bool metronome = false;
    bool thru = false;
    uint32_t countIn = 0;
    bool noPickup = false;
    double length = 0;
    double bpm = 120;
    std::string meter = "4/4";
    std::string sync;  // "", "clock" or "step"
};

int RunRecord(const RecordArgs& a, const OutputOptions& o) {
    std::string error;
    RecordConfig rc;
    const size_t slash = a.meter.find('/');
    try {
        if (slash == std::string::npos) throw std::invalid_argument(a.meter);
        const int num = std::stoi(a.meter.substr(0, slash));
        const int den = std::stoi(a.meter.substr(slash + 1));
        int power = 0;
        while ((1 << power) < den && power < 6) ++power;
        if (num < 1 || num > 32 || (1 << power) != den) throw std::invalid_argument(a.meter);
        rc.meter = Meter{uint8_t(num), uint8_t(power)};
    } catch (const std::exception&) {
        return Fail("bad meter '" + a.meter + "' (give it like 4/4 or 6/8)");
    }
    if (a.bpm < 10 || a.bpm > 400) return Fail("the tempo must be from 10 to 400 beats per minute");
    rc.tempo = static_cast<uint32_t>(std::llround(60e6 / a.bpm));
    rc.metronome = a.metronome;
    rc.thru = a.thru;
    rc.sync = a.sync.empty() ? -1 : a.sync == "clock" ? 1 : 0;
    rc.countInBars = a.countIn;
    rc.pickup = !a.noPickup;
    rc.lengthSeconds = a.length;
    rc.path = a.file;
    // Fail on a bad path before the take, not after it.
    if (!CanWrite(a.file)) return Fail(a.file + ": cannot be written");
    InstallInterruptHandler();
    HostSession session;
    if (!session.Open(&error)) return Fail(error);
    std::vector<int> inputs;
    std::vector<std::string> names;
    if (!CheckInputs(a.inputs, &inputs, &names, &error)) return Fail(error);
    for (int i : inputs) {
        rc.inputs.push_back(uint32_t(i));
        rc.inputNames.push_back(size_t(i) < names.size() ? names[size_t(i)] : "input " + std::to_string(i));
    }
    const bool sound = a.metronome || a.thru || a.countIn > 0;
    Outputs outputs;
    if (!SetUpOutputs(o, sound, &outputs, &error) || !ChoosePorts(o, sound, &outputs, &error))
        return Fail(error);
    rc.ports = outputs.ports;
    if (!rc.ports.empty()) {
        // Clicks on the first port that was chosen.
        auto it = std::find(rc.ports.begin(), rc.ports.end(), outputs.clickPort);
        if (it != rc.ports.end()) std::rotate(rc.ports.begin(), it, it + 1);
    }

    const bool terminal = isatty(STDOUT_FILENO) != 0;
    Display display(stdout, terminal, false);
    std::string from;
    for (const std::string& n : rc.inputNames) from += (from.empty() ? "" : ", ") + n;
    std::printf("recording from %s into %s%s; Ctrl-C ends the take\n", from.c_str(), a.file.c_str(),
                rc.ports.empty() ? "" : (", sound on port " + PortList(rc.ports)).c_str());
    std::fflush(stdout);
    RecordResult result;
    const bool ok = Record(session, rc, display, &result, &error);
    session.Shutdown();
    std::string finishError;
    const bool finished = FinishOutputs(outputs, 0.5, &finishError);
    if (!ok) return Fail(error);
    if (!finished) return Fail(finishError);
    std::printf("recorded %zu events (%zu notes), %.1f s, into %s\n", result.events, result.notes,
                result.seconds, a.file.c_str());
    if (result.lost) std::printf("warning: the record buffer overflowed; some input was lost\n");
    return result.interrupted ? InterruptedExitCode() : 0;
}

int RunEcho(const std::vector<std::string>& given, double length, const OutputOptions& o) {
    std::string error;
    InstallInterruptHandler();
    HostSession session;
    if (!session.Open(&error)) return Fail(error);
    std::vector<int> inputs;
    std::vector<std::string> names;
    if (!CheckInputs(given, &inputs, &names, &error)) return Fail(error);
    Outputs outputs;
    if (!SetUpOutputs(o, true, &outputs, &error) || !ChoosePorts(o, true, &outputs, &error))
        return Fail(error);
    EchoConfig ec;
    for (int i : inputs) ec.inputs.push_back(uint32_t(i));
    ec.ports = outputs.ports;
    ec.lengthSeconds = length;
    std::string from;
    for (int i : inputs)
        from += (from.empty() ? "" : ", ") +
                (size_t(i) < names.size() ? names[size_t(i)] : "input " + std::to_string(i));
    std::printf("echoing %s to port %s; Ctrl-C stops\n", from.c_str(), PortList(ec.ports).c_str());
    std::fflush(stdout);
    Display display(stdout, false, true);
    double seconds = 0;
    const bool ok = Echo(session, ec, display, &seconds, &error);
    session.Shutdown();
    std::string finishError;
    const bool finished = FinishOutputs(outputs, 0.5, &finishError);
    if (!ok) return Fail(error);
    if (!finished) return Fail(finishError);
    std::printf("echoed for %.1f s\n", seconds);
    return InterruptedExitCode();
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
    play->add_option("-i,--input", pa.syncInput, "with --sync, the input the master's MIDI clock comes on");
    play->add_option(
            "--sync", pa.sync,
            "follow the master's MIDI clock: clock (locked between clocks) or step (a step per clock)")
        ->check(CLI::IsMember({"clock", "step"}))
        ->needs("--input");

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
    record
        ->add_option("--sync", ra.sync,
                     "follow the MIDI clock received on the inputs: clock (locked between clocks) or step (a "
                     "step per clock); --bpm gives the song time per clock")
        ->check(CLI::IsMember({"clock", "step"}));

    std::vector<std::string> echoInputs;
    double echoLength = 0;
    auto* echo = app.add_subcommand("echo", "play MIDI input on output ports as it comes");
    echo->add_option("-i,--input", echoInputs, "input device: number or name; may be repeated");
    AddOutputOptions(echo, &echoOut, true);
    echo->add_option("--length", echoLength, "stop after this many seconds")->check(CLI::NonNegativeNumber);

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
    if (*echo) return RunEcho(echoInputs, echoLength, echoOut);
    if (*info) return RunInfo(infoFile, infoJson);
    if (*render) return RunPlay(renderArgs, renderOut, true);
    return kExitError;
}
