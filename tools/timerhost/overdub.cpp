/*
 * Places a recorded take in the file it was played over and writes the result as a new MIDI file.
 * Each event's engine tick becomes a song position in seconds and then, through the file's tempo
 * map, a file tick, so the take stays aligned with the bars across tempo changes. The tracks for
 * the inputs are appended after either a copy of the file's tracks or a single track of its tempo
 * changes and time signatures.
 */
#include "overdub.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "smf_writer.h"
#include "tempo_map.h"

namespace timerhost {

namespace {

// What the reader keeps of the file's tracks, as they were.
std::vector<SmfOutTrack> CopyTracks(const SmfFile& file) {
    std::vector<SmfOutTrack> out(file.tracks.size());
    for (size_t t = 0; t < file.tracks.size(); ++t) {
        out[t].name = file.tracks[t].name;
        for (const SmfEvent& e : file.tracks[t].events) {
            if (e.kind == SmfEventKind::kTempo) {
                out[t].Tempo(e.tick, e.Tempo());
            } else if (e.kind == SmfEventKind::kTimeSignature) {
                out[t].TimeSignature(e.tick, e.numerator, e.denominatorPower);
            } else {
                // The status goes in the lowest byte: 90 3C 64 becomes 0x643C90. Two-byte messages
                // leave the third byte 0.
                out[t].Channel(e.tick, uint32_t{e.bytes[0]} | uint32_t{e.bytes[1]} << 8 |
                                           (e.size > 2 ? uint32_t{e.bytes[2]} << 16 : 0));
            }
        }
    }
    return out;
}

// The file's tempo changes and time signatures, on one track.
SmfOutTrack Conductor(const SmfFile& file) {
    SmfOutTrack out;
    out.name = "timerhost overdub";
    for (const SmfTrack& t : file.tracks) {
        for (const SmfEvent& e : t.events) {
            if (e.kind == SmfEventKind::kTempo) out.Tempo(e.tick, e.Tempo());
            if (e.kind == SmfEventKind::kTimeSignature)
                out.TimeSignature(e.tick, e.numerator, e.denominatorPower);
        }
    }
    return out;
}

}  // namespace

int64_t FileTickAt(const TempoMap& tempo, const Sequence& sequence, int32_t engineTick) {
    const SongPosition p = sequence.PositionAt(engineTick);
    const double seconds = p.countInBar > 0 ? sequence.StartSeconds() : p.fileSeconds;
    // At a steady 120 quarter notes a minute and 480 ticks each, 1.25 s gives tick 1200. A
    // position before the file's beginning is held at 0.
    return std::max<int64_t>(0, std::llround(tempo.TickAt(seconds)));
}

bool WriteOverdub(const SmfFile& file, const Sequence& sequence, const RecordConfig& config,
                  const std::vector<Recorded>& take, int64_t endTick, bool merge, RecordResult* result,
                  std::string* error) {
    std::vector<SmfOutTrack> tracks = merge ? CopyTracks(file) : std::vector<SmfOutTrack>{Conductor(file)};
    // Input i writes to track `first + i`: merging with a file of three tracks, the first input
    // gets index 3.
    const size_t first = tracks.size();
    tracks.resize(first + config.inputs.size());
    for (size_t i = 0; i < config.inputs.size(); ++i)
        tracks[first + i].name =
            i < config.inputNames.size() ? config.inputNames[i] : "input " + std::to_string(i);
    const TempoMap tempo(file);
    std::set<uint32_t> sounding;  // track << 16 | channel << 8 | note
    int64_t last = 0;
    for (const Recorded& r : take) {
        // The top byte of the word is the input's number and the lower three are the message.
        const uint32_t packed = r.word & 0xFFFFFF;
        const uint32_t status = packed & 0xFF;
        if (status < 0x80 || status >= 0xF0) continue;  // the window's end (0xFC) and system messages
        const auto it = std::find(config.inputs.begin(), config.inputs.end(), r.word >> 24);
        if (it == config.inputs.end()) continue;
        const size_t track = first + size_t(it - config.inputs.begin());
        const int64_t tick = FileTickAt(tempo, sequence, r.tick);
        tracks[track].Channel(tick, packed);
        last = std::max(last, tick);
        ++result->events;
        // Note 60 on the first channel of track 3 gives 0x0003003C. Being a set, `sounding` holds
        // a repeated note-on once, so it gets one closing note-off.
        const uint32_t key = uint32_t(track) << 16 | (status & 0x0F) << 8 | ((packed >> 8) & 0x7F);
        // A note-on with velocity 0 is a note-off by the MIDI standard, so it falls through to the
        // erase below.
        if ((status & 0xF0) == 0x90 && (packed >> 16) != 0) {
            ++result->notes;
            sounding.insert(key);
        } else if ((status & 0xF0) == 0x80 || (status & 0xF0) == 0x90) {
            sounding.erase(key);
        }
    }
    // Never earlier than the last event, or a held note could be closed before its own note-on.
    const int64_t end = std::max(last, endTick);
    for (uint32_t key : sounding)
        tracks[key >> 16].Channel(end, 0x80 | ((key >> 8) & 0x0F) | (key & 0x7F) << 8 | 0x40 << 16);
    result->seconds = tempo.SecondsAt(double(end)) - sequence.StartSeconds();
    return WriteSmfFile(config.path, 1, uint16_t(file.ticksPerQuarter), std::move(tracks), error);
}

}  // namespace timerhost
