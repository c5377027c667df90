/*
 * Turns the output options into running devices and a list of port slots, and stops them again at
 * the end. SetUpOutputs registers the custom devices and notes their slots; ChoosePorts relies on
 * those slots and on the port list that results, so it has to come second, and WatchOutputs reads
 * the ports it chose. The functions pass along one Outputs, which owns the devices, while the
 * registration gets plain pointers to them. Failures come back as false with the reason in
 * `error`.
 */
#include "outputs.h"

#include <algorithm>
#include <cstdlib>

#include "device_list.h"

namespace timerhost {

bool PrepareJack(const OutputOptions& o, Outputs* out, std::string* error) {
    if (!o.jackName.empty()) {
        // JACK writes a full port name as client:port, so a colon within the client's part would
        // make it ambiguous.
        if (o.jackName.find(':') != std::string::npos) {
            *error = "a JACK client name has no ':' (--name " + o.jackName + ")";
            return false;
        }
        // The final 1 overwrites a value already in the environment, so the option wins over it.
        setenv("TIMER_JACK_CLIENT_NAME", o.jackName.c_str(), 1);
        SetLibraryJackClientName(o.jackName);
    }
    if (o.connect.empty()) return true;
    out->connector = std::make_unique<LibraryPortConnector>();
    return out->connector->Start(o.connect, error);
}

bool SetUpOutputs(const OutputOptions& o, bool needSound, Outputs* out, std::string* error, bool listOnly) {
    // An explicit `synth` wins even over `noSynth`; without it the synthesizer is only the
    // fallback for a system that has no output of its own.
    const uint32_t systemOutputs = SystemOutputCount();
    // Whether or not ports are named, so that the numbers stay those that
    // 'timerhost devices' shows.
    const bool synth = o.synth || (needSound && !o.noSynth && systemOutputs == 0);
    std::vector<OutputDevice*> devices;
    // The order must match the one below, synthesizer before capture, so that a listing shows the
    // slots a real run would use. Nothing is started here.
    if (listOnly) {
        if (synth) out->listed.push_back(std::make_unique<ListedDevice>(FluidOutput::kName, MOD_SYNTH));
        if (!o.capture.empty())
            out->listed.push_back(std::make_unique<ListedDevice>("capture " + o.capture, MOD_MIDIPORT));
        for (auto& d : out->listed) devices.push_back(d.get());
        if (!devices.empty()) RegisterCustomDevices(devices);
        return true;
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
        // Slot 0 is the mapper, so a custom device's slot is its index plus one, taken before it
        // is appended: the synthesizer gets 1, and the capture 2 after it or 1 without it.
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
            // The tap takes the synthesizer's place in the list but keeps its slot, so port
            // numbers don't change. Registration waits until this swap is done; `out->synth` still
            // owns the device itself and is the one that is finished later.
            out->tappedSynth =
                std::make_unique<TappedDevice>(out->synth.get(), out->capture.get(), uint8_t(out->synthSlot));
            devices[size_t(out->synthSlot - 1)] = out->tappedSynth.get();
            out->capture->AddPort(uint8_t(out->synthSlot), out->synth->Name());
        }
    }
    if (!devices.empty()) RegisterCustomDevices(devices);
    return true;
}

bool ChoosePorts(const OutputOptions& o, bool required, Outputs* out, std::string* error) {
    // With nothing asked for and nothing required, `ports` stays empty and `clickPort` keeps its
    // default.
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
        // The range is checked before the index is used, and a port that is listed but not
        // available counts as missing.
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
        // A port given twice, say by number and by name, is kept once. The order of first mention
        // stays, since the front entry becomes the click port.
        if (std::find(chosen.begin(), chosen.end(), uint8_t(p)) == chosen.end()) chosen.push_back(uint8_t(p));
    }
    if (chosen.empty()) {
        if (out->synthSlot > 0) {
            chosen.push_back(uint8_t(out->synthSlot));
        } else if (SystemOutputCount() > 0) {
            // System devices follow the mapper and the custom devices: with only a capture
            // registered, `custom` is 1 and the first system output is slot 2.
            chosen.push_back(uint8_t(custom + 1));
        }
    }
    // The library's own port, to be connected.
    if (out->connector && std::find(chosen.begin(), chosen.end(), 0) == chosen.end()) chosen.push_back(0);
    // Taken before the capture is appended, so that the click goes to a port that was chosen for
    // playing. With the capture alone the default of 1 stands, which is then the capture's own
    // slot, as no synthesizer came before it.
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

void WatchOutputs(Outputs* out, bool server) {
    const std::vector<OutputPort> all = ListOutputPorts();
    std::vector<std::string> names;
    bool onJack = server;
    for (uint8_t p : out->ports) {
        // Custom devices are not JACK outputs, so they add nothing to watch.
        if (p >= all.size() || all[p].custom) continue;
        onJack = true;  // the mapper too
        // A port with no device behind it still makes the run depend on the server, but has no
        // name to look out for.
        if (all[p].device >= 0) names.push_back(all[p].name);
    }
    if (!onJack) return;
    out->watch = std::make_unique<JackWatch>();
    out->watch->Start(names, server || onJack);
}

std::string PortList(const std::vector<uint8_t>& ports) {
    const std::vector<OutputPort> all = ListOutputPorts();
    std::string s;
    for (uint8_t p : ports) {
        if (!s.empty()) s += ", ";
        s += std::to_string(p);
        // A slot beyond the current list is printed as its bare number.
        if (p < all.size()) s += " (" + all[p].name + ")";
    }
    return s;
}

bool FinishOutputs(Outputs& o, double tailSeconds, std::string* error) {
    bool ok = true;
    if (o.watch) o.watch->Stop();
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
        // A capture that fails to finish changes only the result; the other devices have been
        // stopped by then.
        if (!o.capture->Finish(error)) {
            ok = false;
        } else {
            std::printf("capture: %s (%zu messages)\n", o.capture->Path().c_str(), o.capture->MessageCount());
        }
    }
    return ok;
}

}  // namespace timerhost
