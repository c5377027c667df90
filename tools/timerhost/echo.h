// Echo: input devices to output ports until Ctrl-C (or a length).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "display.h"
#include "host_window.h"

namespace timerhost {

struct EchoConfig {
    std::vector<uint32_t> inputs;  // input device numbers
    std::vector<uint8_t> ports;    // output port slots
    double lengthSeconds = 0;      // 0: until Ctrl-C
};

bool Echo(HostSession& session, const EchoConfig& config, Display& display, double* seconds,
          std::string* error);

}  // namespace timerhost
