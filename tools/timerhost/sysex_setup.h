// A file's system-exclusive setup: the messages before its first note (a
// GM or GS reset, a synthesizer's set-up), sent to every port used before
// the count-in.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "outputs.h"
#include "sequence.h"
#include "smf_reader.h"

namespace timerhost {

// The file's whole messages at or before its first note, in time order.
std::vector<const SmfSysex*> SetupSysex(const SmfFile& file);

// Sends them on every port of `outputs.ports` that can carry them: a system
// device or the library's own port through the library, the synthesizer
// through its own call, the capture into its file (with what went to the
// synthesizer, as for every message).  Returns how many messages went out
// on some port; `skipped` names the ports that cannot carry them.
size_t SendSetupSysex(const std::vector<const SmfSysex*>& messages, const Outputs& outputs,
                      std::string* skipped);

}  // namespace timerhost

namespace timerhost {

// The file's later messages (after its first note), each sent on its
// track's ports as the play position (WM_PERIOD) comes within a couple of
// milliseconds of its time in the file: the position lags the engine's
// sends, and a message sent at its own tick would come after the notes
// the file puts after it there (a reset would silence them).  A jump back
// (a loop, a locate) sends those after the new position again.  System
// devices, the synthesizer (stamped, among the notes) and the capture
// carry them.
class SysexSchedule {
public:
    // `trackPorts` as the sequence's options give them (empty: every port
    // of `outputs`); both must outlive the schedule.  What the sequence
    // leaves out (before its start, after an early end) is never sent.
    SysexSchedule(const SmfFile& file, const std::vector<std::vector<uint8_t>>& trackPorts,
                  const Outputs& outputs, const Sequence& sequence);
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
    double leadSeconds_ = 0;  // of the file
    std::vector<std::pair<uint8_t, MidiOutHandle*>> handles_;
};

}  // namespace timerhost
