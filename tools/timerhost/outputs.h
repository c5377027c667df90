// Where a verb's sound goes: the built-in synthesizer, the capture, the
// library's own JACK port, and the port slots chosen among the engine's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture_output.h"
#include "custom_devices.h"
#include "fluid_output.h"
#include "jack_connect.h"
#include "jack_watch.h"

namespace timerhost {

struct OutputOptions {
    std::vector<std::string> ports;  // numbers or names
    bool synth = false;
    bool noSynth = false;
    std::string soundfont;
    std::string audio = "auto";
    std::string wav = "timerhost.wav";
    std::string capture;
    std::string connect;   // a JACK input for the library's own port
    std::string jackName;  // the library's JACK client name
};

struct Outputs {
    std::unique_ptr<FluidOutput> synth;
    std::unique_ptr<CaptureOutput> capture;
    std::unique_ptr<TappedDevice> tappedSynth;  // the synthesizer, with the capture listening
    std::unique_ptr<LibraryPortConnector> connector;
    std::unique_ptr<JackWatch> watch;
    std::vector<std::unique_ptr<ListedDevice>> listed;
    std::vector<uint8_t> ports;  // where the music goes
    uint8_t clickPort = 1;
    int synthSlot = -1, captureSlot = -1;
};

// Names the library's JACK client (--name) and starts keeping its own
// port connected (--connect); to be called before the session opens, so
// that the library's client is new.
bool PrepareJack(const OutputOptions& o, Outputs* out, std::string* error);

// Starts the custom devices the options ask for and registers them.  With
// `needSound` false only an explicit --synth starts the synthesizer; with
// `listOnly` they are registered by name only, to be listed.
bool SetUpOutputs(const OutputOptions& o, bool needSound, Outputs* out, std::string* error,
                  bool listOnly = false);

// The port slots to play on: those asked for, else the synthesizer or the
// first system device; the capture always listens.
bool ChoosePorts(const OutputOptions& o, bool required, Outputs* out, std::string* error);

// Watches the JACK server and the JACK outputs chosen (see jack_watch.h);
// `server`: its loss stops the run even without a JACK output (input).
void WatchOutputs(Outputs* out, bool server);

// "2 (name), 5 (name)", for the verbs' first line.
std::string PortList(const std::vector<uint8_t>& ports);

// Stops the devices after the library has let go of them and says where
// their output went.
bool FinishOutputs(Outputs& o, double tailSeconds, std::string* error);

}  // namespace timerhost
