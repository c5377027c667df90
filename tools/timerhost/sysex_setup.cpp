/*
 * Sends a file's system-exclusive messages in two parts, split at the first note. SetupSysex picks
 * the early ones and SendSetupSysex sends them in one go; SysexSchedule keeps the rest in a
 * time-sorted list, with a cursor that At moves along as the position advances. Both senders try a
 * port as the synthesizer first, then as the capture, then as a system device with a handle opened
 * here. The schedule's entries point into the SmfFile, which must outlive it, and it reaches
 * system devices only between Open and Close.
 */
#include "sysex_setup.h"

#include <algorithm>
#include <limits>

#include "device_list.h"
#include "tempo_map.h"
#include "timer.h"

namespace timerhost {

// With no note in the file firstNote stays at its maximum, so every message counts as setup. The
// result points into file.sysex, which must stay alive and unchanged while it is used.
std::vector<const SmfSysex*> SetupSysex(const SmfFile& file) {
    int64_t firstNote = std::numeric_limits<int64_t>::max();
    for (const SmfTrack& t : file.tracks) {
        for (const SmfEvent& e : t.events) {
            // A note-on with velocity 0 acts as a note-off, so it is no first note. The mask drops
            // the channel: 0x93 gives 0x90.
            if (e.kind == SmfEventKind::kChannel && (e.bytes[0] & 0xF0) == 0x90 && e.bytes[2] != 0) {
                firstNote = std::min(firstNote, e.tick);
                break;
            }
        }
    }
    std::vector<const SmfSysex*> out;
    for (const SmfSysex& m : file.sysex)
        if (m.tick <= firstNote) out.push_back(&m);
    // file.sysex runs track by track, so this merges the tracks; being stable, it keeps track
    // order for messages on the same tick.
    std::stable_sort(out.begin(), out.end(),
                     [](const SmfSysex* a, const SmfSysex* b) { return a->tick < b->tick; });
    return out;
}

namespace {

// The capture keeps what went out on each port that has a track there: its
// own, which takes every message as the device it is, and those it taps.
void Captured(const Outputs& outputs, uint8_t port, const std::vector<uint8_t>& bytes) {
    if (outputs.capture) outputs.capture->TapSysex(port, bytes);
}

}  // namespace

size_t SendSetupSysex(const std::vector<const SmfSysex*>& messages, const Outputs& outputs,
                      std::string* skipped) {
    skipped->clear();
    if (messages.empty()) return 0;
    const std::vector<OutputPort> all = ListOutputPorts();
    std::vector<bool> sent(messages.size(), false);
    for (uint8_t port : outputs.ports) {
        if (outputs.synth && port == outputs.synthSlot) {
            for (size_t i = 0; i < messages.size(); ++i) {
                // A message the synthesizer refuses is neither counted nor captured for this port.
                if (!outputs.synth->SendSysex(messages[i]->bytes)) continue;
                sent[i] = true;
                Captured(outputs, port, messages[i]->bytes);
            }
            continue;
        }
        if (outputs.capture && port == outputs.captureSlot) {
            for (size_t i = 0; i < messages.size(); ++i) {
                sent[i] = true;
                Captured(outputs, port, messages[i]->bytes);
            }
            continue;
        }
        const bool system = port == 0 || (port < all.size() && !all[port].custom);
        if (!system) {
            if (!skipped->empty()) *skipped += ", ";
            *skipped += std::to_string(port);
            continue;
        }
        // A handle of our own on the port's device: closing it waits until
        // what was sent on it has gone out, so the setup is done before the
        // count-in begins.
        MidiOutHandle* h = nullptr;
        // Port numbers lie one above device numbers: port 3 opens device 2, and port 0 is the
        // mapper.
        const UINT device = port == 0 ? UINT(MIDI_MAPPER) : UINT(port - 1);
        if (MidiOutOpen(&h, device, 0, 0, 0) != MMSYSERR_NOERROR) {
            if (!skipped->empty()) *skipped += ", ";
            *skipped += std::to_string(port);
            continue;
        }
        for (size_t i = 0; i < messages.size(); ++i) {
            const std::vector<uint8_t>& b = messages[i]->bytes;
            if (MidiOutLongMsg(h, b.data(), UINT(b.size())) != MMSYSERR_NOERROR) continue;
            sent[i] = true;
            Captured(outputs, port, b);
        }
        MidiOutClose(h);
    }
    // A message counts once however many ports took it: two messages sent on three ports give 2.
    return size_t(std::count(sent.begin(), sent.end(), true));
}

}  // namespace timerhost

namespace timerhost {

namespace {
// How far ahead of the position a message goes: more than the engine's
// tick of 1 ms, in song time.
constexpr double kLeadMs = 1.5;
}  // namespace

// The lead is converted to file time: at 500 ms per file second, 1.5 / 500 gives 0.003 s.
SysexSchedule::SysexSchedule(const SmfFile& file, const std::vector<std::vector<uint8_t>>& trackPorts,
                             const Outputs& outputs, const Sequence& sequence)
    : trackPorts_(trackPorts), outputs_(outputs), leadSeconds_(kLeadMs / sequence.MsPerFileSecond()) {
    const std::vector<const SmfSysex*> setup = SetupSysex(file);
    const TempoMap tempo(file);
    for (const SmfSysex& m : file.sysex) {
        // Compared by address, since both lists refer to the same elements of file.sysex.
        if (std::find(setup.begin(), setup.end(), &m) != setup.end()) continue;
        const double seconds = tempo.SecondsAt(double(m.tick));
        if (sequence.EndsEarly() && seconds >= sequence.EndSeconds()) continue;
        due_.push_back({seconds, &m});
    }
    std::stable_sort(due_.begin(), due_.end(),
                     [](const Due& a, const Due& b) { return a.seconds < b.seconds; });
    while (next_ < due_.size() && due_[next_].seconds < sequence.StartSeconds()) ++next_;
}

SysexSchedule::~SysexSchedule() {
    Close();
}

// A port that fails to open gets no handle, and Send then passes over it. Opening again without
// Close would add a second handle per port, and each message would go out twice there.
void SysexSchedule::Open() {
    if (due_.empty()) return;
    const std::vector<OutputPort> all = ListOutputPorts();
    for (uint8_t port : outputs_.ports) {
        const bool system = port == 0 || (port < all.size() && !all[port].custom);
        if (!system) continue;
        MidiOutHandle* h = nullptr;
        const UINT device = port == 0 ? UINT(MIDI_MAPPER) : UINT(port - 1);
        if (MidiOutOpen(&h, device, 0, 0, 0) == MMSYSERR_NOERROR) handles_.emplace_back(port, h);
    }
}

// Sends all entries between the cursor and the position plus the lead, so a jump forward sends
// those it passes over too. The first call never counts as a jump back, because last_ starts at
// -1e300.
void SysexSchedule::At(double fileSeconds) {
    if (fileSeconds < last_) {
        // Back to an earlier place: what lies from there on is due again.
        next_ = 0;
        while (next_ < due_.size() && due_[next_].seconds < fileSeconds) ++next_;
    }
    last_ = fileSeconds;
    while (next_ < due_.size() && due_[next_].seconds <= fileSeconds + leadSeconds_) Send(due_[next_++]);
}

void SysexSchedule::Send(const Due& d) {
    const std::vector<uint8_t>& bytes = d.message->bytes;
    const std::vector<uint8_t>* ports = &outputs_.ports;
    // A track without ports of its own, or beyond the end of the list, uses every output port.
    if (d.message->track < trackPorts_.size() && !trackPorts_[d.message->track].empty())
        ports = &trackPorts_[d.message->track];
    for (uint8_t port : *ports) {
        if (outputs_.synth && port == outputs_.synthSlot) {
            outputs_.synth->QueueSysex(bytes);
            Captured(outputs_, port, bytes);
            continue;
        }
        if (outputs_.capture && port == outputs_.captureSlot) {
            Captured(outputs_, port, bytes);
            continue;
        }
        for (const auto& [p, h] : handles_)
            if (p == port && MidiOutLongMsg(h, bytes.data(), UINT(bytes.size())) == MMSYSERR_NOERROR)
                Captured(outputs_, port, bytes);
    }
}

// Clearing the list lets the destructor call this again after an explicit Close without closing a
// handle twice.
void SysexSchedule::Close() {
    for (const auto& [p, h] : handles_) MidiOutClose(h);
    handles_.clear();
}

}  // namespace timerhost
