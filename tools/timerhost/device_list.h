// The devices in the engine's own numbering.
//
// Outputs come from the engine (MidiOutGetNumDevs, MidiOutGetDevCapsA):
// custom devices first, system devices after; device d plays on port slot
// d + 1 and slot 0 is the mapper, the library's own output port.
//
// Inputs come from the engine too (MidiInGetNumDevs, MidiInGetDevCapsA):
// input device i is the one that bit i of a record or echo mask opens.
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

// In the engine's numbering, at most 31 (a record mask has no more bits);
// none while no MIDI system runs.  Names are cut to 31 characters.
std::vector<std::string> ListInputDevices();

// The library's JACK client is called "TIMER", or "TIMER-NN" when that
// name was taken.
bool IsLibraryJackClient(const std::string& client);
// The name --name gave the library's client, taken for the library's too.
void SetLibraryJackClientName(const std::string& client);

// A device given as a number or by name: the whole name, or a part of it
// that no other name has (as "synth" for "TIMER synth (FluidSynth)").
// Sets `*index` (a number is taken as it is) or says what is wrong.
bool FindDevice(const std::string& given, const std::vector<std::string>& names, const std::string& what,
                int* index, std::string* error);

}  // namespace timerhost
