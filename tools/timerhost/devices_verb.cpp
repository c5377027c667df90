// timerhost devices: the output ports and input devices in the engine's
// numbering, as -p and -i take them.
#include <cstdio>

#include "device_list.h"
#include "host_window.h"
#include "verb_support.h"
#include "verbs.h"

namespace timerhost {

// The lists are read from the engine while the session is open, after the outputs are set up and
// before Shutdown. A step that fails leaves its reason in `error` and ends the verb before
// anything is printed.
int RunDevices(const OutputOptions& o) {
    std::string error;
    Outputs outputs;
    if (!PrepareJack(o, &outputs, &error)) return Fail(error);
    HostSession session;
    if (!session.Open(&error)) return Fail(error);
    if (!SetUpOutputs(o, true, &outputs, &error, true)) return Fail(error);
    std::printf("Output ports (port slot = device number + 1; slot 0 is the mapper):\n");
    for (const OutputPort& p : ListOutputPorts()) {
        // ListOutputPorts gives the mapper device -1; the first real device prints as "device 0"
        // beside port 1.
        const std::string device = p.device < 0 ? "mapper" : "device " + std::to_string(p.device);
        std::printf("  port %2u  %-10s %s%s\n", p.slot, device.c_str(), p.name.c_str(),
                    p.custom ? "  [built in]" : "");
    }
    const std::vector<std::string> names = ListInputDevices();
    std::printf("Input devices:\n");
    if (names.empty()) std::printf("  none\n");
    // The index in the list is the device number itself, so the printed number can be given back
    // to -i.
    for (size_t i = 0; i < names.size(); ++i) std::printf("  input %2zu  %s\n", i, names[i].c_str());
    std::printf("-p and -i take the number or the name, or a part of the name that no other has.\n");
    session.Shutdown();
    return 0;
}

}  // namespace timerhost
