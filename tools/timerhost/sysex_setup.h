// A file's system-exclusive setup: the messages before its first note (a
// GM or GS reset, a synthesizer's set-up), sent to every port used before
// the count-in.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "outputs.h"
#include "smf_reader.h"

namespace timerhost {

// The file's whole messages at or before its first note, in time order.
std::vector<const SmfSysex*> SetupSysex(const SmfFile& file);

// Sends them on every port of `outputs.ports` that can carry them: a system
// device or the library's own port through the library, the synthesizer
// through its own call.  Returns how many messages went out on some port;
// `skipped` names the ports that cannot carry them.
size_t SendSetupSysex(const std::vector<const SmfSysex*>& messages, const Outputs& outputs,
                      std::string* skipped);

}  // namespace timerhost
