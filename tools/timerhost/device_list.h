// The devices in the engine's own numbering.
//
// Outputs come from the engine (MidiOutGetNumDevs, MidiOutGetDevCapsA):
// custom devices first, system devices after; device d plays on port slot
// d + 1 and slot 0 is the mapper, the library's own output port.
//
// Inputs: the engine opens input device i for bit i of a record mask, but
// its public interface neither counts nor names them.  On JACK the
// library's input devices are the other clients' MIDI output ports, sorted
// by full name; the host lists them the same way, leaving out the ports of
// its own process.  Elsewhere the host cannot name them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace timerhost {

struct OutputPort {
    uint32_t slot = 0;
    int64_t device = -1;  // -1: the mapper
    std::string name;
    bool custom = false;
    bool available = true;  // the mapper needs a running MIDI system
};

// Slot 0 and one slot per device (at most 31).
std::vector<OutputPort> ListOutputPorts();
uint32_t SystemOutputCount();

// False when the names cannot be found out here (no JACK or ALSA to ask).
bool ListInputDevices(std::vector<std::string>* names, std::string* system);

}  // namespace timerhost
