/*
 * Reads a MIDI file, condenses it into a FileInfo and prints that as text or JSON. RunInfo drives
 * the path: ReadSmfFile, then DescribeFile, then one of the two formatters, which work from the
 * same FileInfo. DescribeFile counts events track by track, then asks TempoMap and MeterMap for
 * bars, beats and seconds, so those figures follow the merged maps and not a single track.
 * Channels index notesPerChannel from 0 but are listed and printed from 1.
 */
#include "info.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "display.h"
#include "tempo_map.h"

namespace timerhost {

namespace {

constexpr uint32_t kDefaultTempo = 500000;

double Bpm(uint32_t microsPerQuarter) {
    // 500000 microseconds give 120 bpm; a tempo of 0 gives 0 instead of a division by zero.
    return microsPerQuarter ? 60e6 / microsPerQuarter : 0;
}

// The values travel as doubles, so a format may use only floating-point conversions; whole numbers
// such as bars are printed with %.0f. Text beyond 95 characters is cut off.
std::string Printf(const char* format, double a, double b = 0, double c = 0) {
    char s[96];
    std::snprintf(s, sizeof s, format, a, b, c);
    return s;
}

std::string Length(const FileInfo& i) {
    std::string s = std::to_string(i.bars) + (i.bars == 1 ? " bar" : " bars");
    // The threshold hides rounding noise from a file that ends on a bar line; 2.3333 beats print
    // as 2.33.
    if (i.extraBeats > 1e-6) s += Printf(" and %g beats", std::round(i.extraBeats * 100) / 100);
    return s;
}

}  // namespace

FileInfo DescribeFile(const SmfFile& file) {
    FileInfo info;
    info.format = file.format;
    info.ticksPerQuarter = file.ticksPerQuarter;
    info.ticksPerSecond = file.ticksPerSecond;
    const TempoMap tempo(file);
    const MeterMap meter(file, tempo.TicksPerQuarter());
    info.sysex = file.sysexMessages;

    for (const SmfTrack& t : file.tracks) {
        FileInfo::Track track;
        track.name = t.name;
        track.portNumber = t.portNumber;
        track.portName = t.portName;
        track.events = t.events.size();
        bool used[16] = {};
        for (const SmfEvent& e : t.events) {
            if (e.kind == SmfEventKind::kChannel) {
                const int ch = e.bytes[0] & 0x0F;
                used[ch] = true;
                // A note-on with velocity 0 is a note-off in MIDI, so it is not counted. The bytes
                // 0x93 60 100 add one note at index 3, and the channel is listed as 4.
                if ((e.bytes[0] & 0xF0) == 0x90 && e.size > 2 && e.bytes[2] > 0) {
                    ++track.notes;
                    ++info.notesPerChannel[ch];
                    ++info.notes;
                }
            } else if (e.kind == SmfEventKind::kTimeSignature) {
                // Only the tick matters for now: bar and seconds stay 0 until the merged list is
                // final. The denominator comes as a power of two, so 3 means 8.
                info.meters.push_back({e.tick, 0, 0, e.numerator, 1 << e.denominatorPower});
            }
        }
        for (int ch = 0; ch < 16; ++ch)
            if (used[ch]) track.channels.push_back(ch + 1);
        info.endTick = std::max(info.endTick, t.endTick);
        info.tracks.push_back(std::move(track));
    }

    // The maps say what holds where several tracks disagree: the later one
    // at the same tick.
    std::stable_sort(info.meters.begin(), info.meters.end(),
                     [](const auto& a, const auto& b) { return a.tick < b.tick; });
    // The raw events serve as a list of ticks at which to ask the meter map; this list keeps just
    // the places where its answer changes.
    std::vector<FileInfo::TimeSignature> meters;
    // 4/4 holds until the first time signature, so the list is never empty. An event at tick 0
    // replaces this entry below.
    meters.push_back({0, 1, 0, 4, 4});
    for (const FileInfo::TimeSignature& m : info.meters) {
        const Meter in = meter.At(m.tick);
        const FileInfo::TimeSignature now{m.tick, 0, 0, in.numerator, 1 << in.denominatorPower};
        // Events at the same tick in several tracks get the same answer from the map and so share
        // one entry. With 3/4 at tick 0 and 3/4 again at tick 1920, the first replaces the default
        // and the second adds nothing.
        if (meters.back().tick == m.tick) {
            meters.back() = now;
        } else if (meters.back().numerator != now.numerator || meters.back().denominator != now.denominator) {
            meters.push_back(now);
        }
    }
    for (FileInfo::TimeSignature& m : meters) {
        m.bar = meter.Position(double(m.tick)).bar;
        m.seconds = tempo.SecondsAt(double(m.tick));
    }
    info.meters = std::move(meters);

    if (!tempo.Smpte()) {
        info.tempos.push_back({0, 1, 1, 0, tempo.TempoAt(0)});
        for (const TempoMap::Change& c : tempo.Changes()) {
            // A change that repeats the tempo in force is dropped. That includes one at tick 0,
            // whose tempo the first entry already took from TempoAt(0).
            if (c.tempo == info.tempos.back().microsPerQuarter) continue;
            const BarBeat at = meter.Position(double(c.tick));
            info.tempos.push_back({c.tick, at.bar, at.beat, tempo.SecondsAt(double(c.tick)), c.tempo});
        }
    } else {
        // With SMPTE time no tempo changes are listed; this single entry, shown as 120 bpm, keeps
        // the rule that the first tempo is at tick 0.
        info.tempos.push_back({0, 1, 1, 0, kDefaultTempo});
    }

    info.seconds = tempo.SecondsAt(double(info.endTick));
    const BarBeat end = meter.Position(double(info.endTick));
    // Position counts bars and beats from 1. An end at bar 5, beat 3 and a half has 4 whole bars
    // before it and 2.5 extra beats.
    info.bars = end.bar - 1;
    info.extraBeats = double(end.beat - 1) + end.beatFraction;
    return info;
}

// Where the track asks to be played, as the file says it.
static std::string TrackPort(const FileInfo::Track& k) {
    std::string s;
    // Port 0 is a real port number and is printed; a negative value means the track has none.
    if (k.portNumber >= 0) s += ", port " + std::to_string(k.portNumber);
    if (!k.portName.empty()) s += ", port name \"" + k.portName + "\"";
    return s;
}

std::string InfoText(const std::string& file, const FileInfo& i) {
    std::string s = file + "\n";
    s += "  format " + std::to_string(i.format) + ", " + std::to_string(i.tracks.size()) +
         (i.tracks.size() == 1 ? " track" : " tracks") + ", ";
    // A ticksPerQuarter of 0 marks SMPTE time, here and in InfoJson.
    s += i.ticksPerQuarter ? std::to_string(i.ticksPerQuarter) + " ticks per quarter note"
                           : Printf("SMPTE time, %g ticks per second", i.ticksPerSecond);
    s += "\n  length " + Display::Clock(i.seconds) + Printf(" (%.3f s), ", i.seconds) + Length(i) + ", " +
         std::to_string(i.notes) + " notes, " + std::to_string(i.sysex) + " system-exclusive messages\n";
    s += "  tracks:\n";
    for (size_t t = 0; t < i.tracks.size(); ++t) {
        const FileInfo::Track& k = i.tracks[t];
        std::string channels;
        for (int ch : k.channels) {  // appended piece by piece: GCC 12 -O3 warns on "" + string
            if (!channels.empty()) channels += ',';
            channels += std::to_string(ch);
        }
        s += Printf("    %2.0f  ", double(t + 1)) + (k.name.empty() ? "(no name)" : "\"" + k.name + "\"") +
             ": " + std::to_string(k.notes) + " notes" +
             (channels.empty() ? ""
                               : ", channel" + std::string(k.channels.size() > 1 ? "s " : " ") + channels) +
             TrackPort(k) + "\n";
    }
    s += "  tempo:\n";
    for (const FileInfo::Tempo& t : i.tempos)
        s += Printf("    bar %4.0f:%-2.0f", double(t.bar), double(t.beat)) + "  " +
             Display::Clock(t.seconds) +
             Printf("  %.2f bpm (%.0f us per quarter note)\n", Bpm(t.microsPerQuarter), t.microsPerQuarter);
    s += "  time signatures:\n";
    for (const FileInfo::TimeSignature& m : i.meters)
        s += Printf("    bar %4.0f     ", double(m.bar)) + Display::Clock(m.seconds) + "  " +
             std::to_string(m.numerator) + "/" + std::to_string(m.denominator) + "\n";
    s += "  notes per channel:";
    // Silent channels are left out, so the line stays empty when there are no notes, and "none" is
    // added below.
    for (int ch = 0; ch < 16; ++ch)
        if (i.notesPerChannel[ch])
            s += "  " + std::to_string(ch + 1) + ": " + std::to_string(i.notesPerChannel[ch]);
    if (i.notes == 0) s += "  none";
    return s + "\n";
}

std::string InfoJson(const std::string& file, const FileInfo& i) {
    using json = nlohmann::ordered_json;
    // The ordered variant keeps keys in the order they are assigned, so that order is also the
    // order in the output.
    json j;
    j["file"] = file;
    j["format"] = i.format;
    j["division"] = i.ticksPerQuarter ? json{{"ticks_per_quarter", i.ticksPerQuarter}}
                                      : json{{"smpte_ticks_per_second", i.ticksPerSecond}};
    j["length"] = {{"ticks", i.endTick}, {"seconds", i.seconds}, {"bars", i.bars}, {"beats", i.extraBeats}};
    j["notes"] = i.notes;
    j["sysex"] = i.sysex;
    json tracks = json::array();
    // A missing port or port name becomes null, which lets a script tell port 0 from no port.
    for (const FileInfo::Track& t : i.tracks)
        tracks.push_back({{"name", t.name},
                          {"events", t.events},
                          {"notes", t.notes},
                          {"channels", t.channels},
                          {"port", t.portNumber >= 0 ? json(t.portNumber) : json(nullptr)},
                          {"port_name", t.portName.empty() ? json(nullptr) : json(t.portName)}});
    j["tracks"] = tracks;
    json tempos = json::array();
    for (const FileInfo::Tempo& t : i.tempos)
        tempos.push_back({{"tick", t.tick},
                          {"bar", t.bar},
                          {"beat", t.beat},
                          {"seconds", t.seconds},
                          {"us_per_quarter", t.microsPerQuarter},
                          {"bpm", Bpm(t.microsPerQuarter)}});
    j["tempo"] = tempos;
    json meters = json::array();
    for (const FileInfo::TimeSignature& m : i.meters)
        meters.push_back({{"tick", m.tick},
                          {"bar", m.bar},
                          {"seconds", m.seconds},
                          {"numerator", m.numerator},
                          {"denominator", m.denominator}});
    j["time_signatures"] = meters;
    json perChannel = json::object();
    // The keys are channel numbers from 1 to 16 as strings, and channels without notes have no
    // key.
    for (int ch = 0; ch < 16; ++ch)
        if (i.notesPerChannel[ch]) perChannel[std::to_string(ch + 1)] = i.notesPerChannel[ch];
    j["notes_per_channel"] = perChannel;
    // Track names are bytes in no stated encoding: what is no UTF-8 becomes
    // U+FFFD rather than a broken document.
    return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

int RunInfo(const std::string& file, bool json) {
    SmfFile smf;
    std::string error;
    if (!ReadSmfFile(file, &smf, &error)) {
        std::fprintf(stderr, "timerhost: %s\n", error.c_str());
        return 1;
    }
    const FileInfo info = DescribeFile(smf);
    const std::string out = json ? InfoJson(file, info) : InfoText(file, info);
    // Written by length, so a zero byte inside a track name does not cut the text short.
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

}  // namespace timerhost
