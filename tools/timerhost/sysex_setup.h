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

namespace timerhost {

// The file's later messages (after its first note), each sent on its
// track's ports as the play position (WM_PERIOD) passes its time in the
// file; a jump back (a loop, a locate) sends those after the new position
// again.  Only system devices and the synthesizer carry them.
class SysexSchedule {
public:
    // `trackPorts` as the sequence's options give them (empty: every port
    // of `outputs`); both must outlive the schedule.
    SysexSchedule(const SmfFile& file, const std::vector<std::vector<uint8_t>>& trackPorts,
                  const Outputs& outputs, double startSeconds);
    ~SysexSchedule();
    SysexSchedule(const SysexSchedule&) = delete;
    SysexSchedule& operator=(const SysexSchedule&) = delete;

    bool Empty() const { return due_.empty(); }
    // Opens a handle on each system port used; once the ports are open.
    void Open();
    // What fell due up to this position of the file.
    void At(double fileSeconds);
    // Closes the handles (what was sent goes out first).
    void Close();

private:
    struct Due {
        double seconds;
        const SmfSysex* message;
    };
    void Send(const Due& d);

    const std::vector<std::vector<uint8_t>>& trackPorts_;
    const Outputs& outputs_;
    std::vector<Due> due_;
    size_t next_ = 0;
    double last_ = -1e300;
    std::vector<std::pair<uint8_t, MidiOutHandle*>> handles_;
};

}  // namespace timerhost
