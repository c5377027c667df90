// The mapper (device -1): the library's own virtual output port "TIMER",
// which the user connects to a synthesizer in the patchbay.  It belongs to
// our client for as long as the MIDI system runs, so a connection the user
// made survives closing and reopening the mapper; every mapper handle sends
// into it.
#include "platform/posix/midi_mapper.h"

#include "platform/posix/midi_system.h"

namespace timer::posix::midi {

uint32_t FindMapper(Backend** backend, OutPort** port) {
    Backend* b = CurrentBackend();
    OutPort* p = b ? b->Mapper() : nullptr;
    if (!p) return MMSYSERR_NODRIVER;
    *backend = b;
    *port = p;
    return MMSYSERR_NOERROR;
}

void DescribeOutput(MIDIOUTCAPSA* caps, const std::string& name, bool mapper) noexcept {
    *caps = MIDIOUTCAPSA{};
    caps->wMid = 0xFFFF;  // MM_UNMAPPED: no manufacturer
    caps->wPid = 0xFFFF;  // MM_PID_UNMAPPED
    caps->vDriverVersion = 0x0100;
    CopyName(caps->szPname, name);
    caps->wTechnology = mapper ? MOD_MAPPER : MOD_MIDIPORT;
    caps->wVoices = 0;  // a port: no voices or notes of its own
    caps->wNotes = 0;
    caps->wChannelMask = 0xFFFF;
    caps->dwSupport = 0;  // no volume: the library's own levels apply
}

}  // namespace timer::posix::midi
