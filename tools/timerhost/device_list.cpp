/*
 * Builds the numbered lists of MIDI outputs and inputs, and turns a user's number or name into an
 * index in such a list. Outputs are the mapper followed by the engine's devices; where JACK
 * support is compiled in, shortened names of system devices are replaced by JACK's full ones,
 * matched by position and checked by prefix. The name that SetLibraryJackClientName stores is read
 * by IsLibraryJackClient, so it has to be set before a listing for ports of a client so named to
 * be left out.
 */
#include "device_list.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "custom_devices.h"
#include "timer.h"

#if defined(TIMERHOST_HAVE_JACK)
#include <jack/jack.h>
#endif

namespace timerhost {

namespace {

std::string CapsName(UINT_PTR device, bool* ok) {
    MIDIOUTCAPSA caps{};
    *ok = MidiOutGetDevCapsA(device, &caps, sizeof caps) == MMSYSERR_NOERROR;
    if (!*ok) return {};
    // strnlen bounds the read, so a name that fills the whole array without a terminating zero is
    // still read correctly.
    return std::string(caps.szPname, strnlen(caps.szPname, sizeof caps.szPname));
}

std::string InputName(UINT device) {
    MIDIINCAPSA caps{};
    if (MidiInGetDevCapsA(device, &caps, sizeof caps) != MMSYSERR_NOERROR) return "(no name)";
    return std::string(caps.szPname, strnlen(caps.szPname, sizeof caps.szPname));
}

#if defined(TIMERHOST_HAVE_JACK)
void Quiet(const char*) {}

// MIDI ports of other clients that take MIDI (our output devices), sorted
// as the library numbers them.
bool ListJackOutputs(std::vector<std::string>* names) {
    jack_set_error_function(Quiet);
    jack_set_info_function(Quiet);
    jack_status_t status{};
    // With JackNoStartServer the open fails when no server runs instead of starting one; the
    // caller's list then stays empty.
    jack_client_t* client = jack_client_open("timerhost-list", JackNoStartServer, &status);
    if (!client) return false;
    const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
    for (size_t i = 0; ports && ports[i]; ++i) {
        const std::string full = ports[i];
        // JACK names a port "client:port", so the text before the first colon is the client.
        if (!IsLibraryJackClient(full.substr(0, full.find(':')))) names->push_back(full);
    }
    if (ports) jack_free(ports);
    jack_client_close(client);
    // ListOutputPorts pairs these names with system devices by index, so the order matters.
    std::sort(names->begin(), names->end());
    return true;
}
#endif

}  // namespace

// JACK here cannot tell which client belongs to which process, so every
// client so named is taken for the library's.
namespace {
std::string gNamedClient;
}  // namespace

void SetLibraryJackClientName(const std::string& client) {
    gNamedClient = client;
}

bool IsLibraryJackClient(const std::string& client) {
    if (client == "TIMER" || (!gNamedClient.empty() && client == gNamedClient)) return true;
    // The size test comes first so that characters 6 and 7 exist: "TIMER-07" passes, "TIMER-7" and
    // "TIMER-123" do not.
    return client.size() == 8 && client.compare(0, 6, "TIMER-") == 0 && std::isdigit(uint8_t(client[6])) &&
           std::isdigit(uint8_t(client[7]));
}

uint32_t SystemOutputCount() {
    const uint32_t all = MidiOutGetNumDevs();
    const uint32_t custom = static_cast<uint32_t>(CustomDevices().size());
    // The subtraction is unsigned; the test gives 0 where it would wrap round.
    return all > custom ? all - custom : 0;
}

std::vector<OutputPort> ListOutputPorts() {
    std::vector<OutputPort> out;
    OutputPort mapper;
    mapper.slot = 0;
    mapper.device = -1;
    mapper.name = CapsName(static_cast<UINT_PTR>(MIDI_MAPPER), &mapper.available);
    if (!mapper.available) mapper.name = "mapper (no MIDI system running)";
    out.push_back(mapper);
    // With 31 devices the slots run from 0 to 31, and each has its bit in the 32-bit output mask
    // that Echo builds.
    const uint32_t count = std::min<uint32_t>(MidiOutGetNumDevs(), 31);
    const uint32_t custom = static_cast<uint32_t>(CustomDevices().size());
    // The engine's names are cut to 31 characters; JACK knows them whole.
    std::vector<std::string> full;
#if defined(TIMERHOST_HAVE_JACK)
    if (count > custom) ListJackOutputs(&full);
#endif
    for (uint32_t d = 0; d < count; ++d) {
        OutputPort p;
        p.slot = d + 1;
        p.device = d;
        p.custom = d < custom;
        p.name = CapsName(d, &p.available);
        if (!p.available) p.name = "(no name)";
        // Position among the system devices: with 2 custom devices, device 5 is system device 3.
        const size_t system = d - std::min(d, custom);
        // A JACK name that does not begin with the engine's name is refused, and the short name
        // stays.
        if (!p.custom && system < full.size() && full[system].compare(0, p.name.size(), p.name) == 0)
            p.name = full[system];
        p.available = true;
        out.push_back(p);
    }
    return out;
}

bool FindDevice(const std::string& given, const std::vector<std::string>& names, const std::string& what,
                int* index, std::string* error) {
    // At most five digits count as a number, so std::stoi cannot overflow. The index is not
    // compared with the size of `names`; callers must allow for one beyond it.
    if (!given.empty() && given.size() < 6 &&
        std::all_of(given.begin(), given.end(), [](char c) { return std::isdigit(uint8_t(c)); })) {
        *index = std::stoi(given);
        return true;
    }
    std::vector<int> parts;
    for (size_t i = 0; i < names.size(); ++i) {
        // A whole match wins at once, even over earlier partial ones: "synth" picks index 1 from
        // "synth 2", "synth".
        if (names[i] == given) {
            *index = int(i);
            return true;
        }
        // Every string contains the empty one, so an empty `given` is kept from matching
        // everything.
        if (!given.empty() && names[i].find(given) != std::string::npos) parts.push_back(int(i));
    }
    if (parts.size() == 1) {
        *index = parts.front();
        return true;
    }
    if (parts.empty()) {
        *error = "no " + what + " named '" + given + "' (see 'timerhost devices')";
    } else {
        *error = "'" + given + "' names more than one " + what + ":";
        for (int i : parts) *error += (i == parts.front() ? " " : ", ") + names[size_t(i)];
    }
    return false;
}

std::vector<std::string> ListInputDevices() {
    std::vector<std::string> names;
    // Echo puts input i at bit i + 1, so device 30 is the last that fits its 32-bit mask.
    const uint32_t count = std::min<uint32_t>(MidiInGetNumDevs(), 31);
    for (uint32_t d = 0; d < count; ++d) names.push_back(InputName(d));
    return names;
}

}  // namespace timerhost
