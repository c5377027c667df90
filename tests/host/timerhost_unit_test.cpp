// The parts of timerhost that need no devices and no real clock: reading
// and writing MIDI files, the host's model of the engine's time base, and
// the turning of a file into events.  The last tests play sequences on the
// engine itself, on its simulated platform, and look at when every note and
// click went out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "capture_output.h"
#include "custom_devices.h"
#include "device_list.h"
#include "engine_timebase.h"
#include "player.h"
#include "recorder.h"
#include "sequence.h"
#include "smf_reader.h"
#include "smf_writer.h"
#include "sysex_setup.h"
#include "tempo_map.h"
#include "timer.h"
#include "timer_sim.h"
#include "verb_support.h"

using namespace timerhost;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Header(uint16_t format, uint16_t tracks, uint16_t division) {
    return {'M',
            'T',
            'h',
            'd',
            0,
            0,
            0,
            6,
            uint8_t(format >> 8),
            uint8_t(format),
            uint8_t(tracks >> 8),
            uint8_t(tracks),
            uint8_t(division >> 8),
            uint8_t(division)};
}

Bytes Chunk(const Bytes& body, const char* type = "MTrk") {
    Bytes out(type, type + 4);
    const uint32_t n = uint32_t(body.size());
    out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes File(uint16_t format, uint16_t division, const std::vector<Bytes>& tracks) {
    Bytes out = Header(format, uint16_t(tracks.size()), division);
    for (const Bytes& t : tracks) {
        const Bytes c = Chunk(t);
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

bool Parse(const Bytes& b, SmfFile* f, std::string* error) {
    return ParseSmf(b.data(), b.size(), f, error);
}

// ---- Reading --------------------------------------------------------------

TEST(SmfReader, ReadsRunningStatusAndSkipsWhatItDoesNotUse) {
    const Bytes track = {
        0x00, 0xFF, 0x03, 0x04, 'l',  'e',  'a',  'd',   // track name
        0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,        // tempo 500000
        0x00, 0xFF, 0x58, 0x04, 0x03, 0x02, 0x18, 0x08,  // 3/4
        0x00, 0x90, 0x3C, 0x64,                          // note-on 60
        0x60, 0x3E, 0x64,                                // running status: note-on 62 at 96
        0x00, 0xF0, 0x03, 0x7E, 0x7F, 0xF7,              // system exclusive
        0x60, 0x80, 0x3C, 0x40,                          // note-off 60 at 192
        0x00, 0x3E, 0x40,                                // running status: note-off 62
        0x00, 0xC1, 0x05,                                // program change, one data byte
        0x00, 0xFF, 0x7F, 0x02, 0x00, 0x00,              // sequencer-specific
        0x81, 0x00, 0xFF, 0x2F, 0x00,                    // end of track at 320
        0x12, 0x34,                                      // after the end: not part of the track
    };
    SmfFile f;
    std::string error;
    ASSERT_TRUE(Parse(File(0, 96, {track}), &f, &error)) << error;
    ASSERT_EQ(f.tracks.size(), 1u);
    const SmfTrack& t = f.tracks[0];
    EXPECT_EQ(t.name, "lead");
    EXPECT_EQ(t.endTick, 320);
    EXPECT_EQ(f.skippedEvents, 2u);
    EXPECT_EQ(f.sysexMessages, 1u);
    ASSERT_EQ(t.events.size(), 7u);
    EXPECT_EQ(t.events[0].kind, SmfEventKind::kTempo);
    EXPECT_EQ(t.events[0].Tempo(), 500000u);
    EXPECT_EQ(t.events[1].kind, SmfEventKind::kTimeSignature);
    EXPECT_EQ(t.events[1].numerator, 3);
    struct Expect {
        int64_t tick;
        uint8_t size, b0, b1;
    } const channel[] = {
        {0, 3, 0x90, 60}, {96, 3, 0x90, 62}, {192, 3, 0x80, 60}, {192, 3, 0x80, 62}, {192, 2, 0xC1, 5}};
    for (size_t i = 0; i < 5; ++i) {
        const SmfEvent& e = t.events[i + 2];
        EXPECT_EQ(e.kind, SmfEventKind::kChannel) << i;
        EXPECT_EQ(e.tick, channel[i].tick) << i;
        EXPECT_EQ(e.size, channel[i].size) << i;
        EXPECT_EQ(e.bytes[0], channel[i].b0) << i;
        EXPECT_EQ(e.bytes[1], channel[i].b1) << i;
    }
}

// Only whole system-exclusive messages count: F0 ... F7 in one event; the
// packets of a divided one (an F0 without the end, the F7 that goes on) do
// not.
TEST(SmfReader, CountsWholeSystemExclusiveMessages) {
    const struct {
        const char* what;
        Bytes track;
        size_t count;
    } cases[] = {
        {"a GM reset", {0x00, 0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, 1},
        {"two", {0x00, 0xF0, 0x01, 0xF7, 0x10, 0xF0, 0x02, 0x43, 0xF7}, 2},
        {"divided in two packets", {0x00, 0xF0, 0x02, 0x43, 0x10, 0x10, 0xF7, 0x02, 0x4C, 0xF7}, 0},
        {"an empty event", {0x00, 0xF0, 0x00}, 0},
        {"an escape alone", {0x00, 0xF7, 0x02, 0xF8, 0xFA}, 0},
    };
    for (const auto& c : cases) {
        SmfFile f;
        std::string error;
        ASSERT_TRUE(Parse(File(0, 96, {c.track}), &f, &error)) << c.what << ": " << error;
        EXPECT_EQ(f.sysexMessages, c.count) << c.what;
        EXPECT_EQ(f.tracks[0].events.size(), 0u) << c.what;
    }
}

TEST(SetupSysex, TheWholeMessagesUpToTheFirstNoteInTimeOrder) {
    // Track 1: a GM reset at 0, a note at 96, a second message at 192.
    // Track 2: a message at 48 and one at the first note's tick.
    const Bytes one = {0x00, 0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0x60, 0x90, 0x3C,
                       0x64, 0x60, 0xF0, 0x02, 0x43, 0xF7, 0x00, 0x80, 0x3C, 0x40};
    const Bytes two = {0x30, 0xF0, 0x02, 0x41, 0xF7, 0x30, 0xF0, 0x02, 0x42, 0xF7};
    SmfFile f;
    std::string error;
    ASSERT_TRUE(Parse(File(1, 96, {one, two}), &f, &error)) << error;
    ASSERT_EQ(f.sysex.size(), 4u);
    EXPECT_EQ(f.sysex[0].bytes, (std::vector<uint8_t>{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}));
    EXPECT_EQ(f.sysex[1].tick, 192);
    std::vector<std::pair<size_t, int64_t>> setup;
    for (const SmfSysex* m : SetupSysex(f)) setup.emplace_back(m->track, m->tick);
    const std::vector<std::pair<size_t, int64_t>> expected = {{0, 0}, {1, 48}, {1, 96}};
    EXPECT_EQ(setup, expected);
}

TEST(SmfReader, DamagedFilesGiveAnErrorThatSaysWhat) {
    const Bytes end = {0x00, 0xFF, 0x2F, 0x00};
    Bytes trailing = File(1, 96, {end});
    trailing.insert(trailing.end(), {'M', 'T', 'r'});
    Bytes pastEnd = File(1, 96, {end});
    pastEnd[pastEnd.size() - 5] = 0x40;  // the track's length now runs past the file
    Bytes missingTrack = File(1, 96, {end});
    missingTrack[11] = 2;
    Bytes badHeaderLength = File(1, 96, {end});
    badHeaderLength[7] = 2;
    struct Case {
        const char* name;
        Bytes data;
        const char* says;
    } const cases[] = {
        {"no header", {'R', 'I', 'F', 'F', 0, 0, 0, 6, 0, 1, 0, 1, 0, 96}, "not a Standard MIDI File"},
        {"too short for a header", {'M', 'T', 'h', 'd', 0, 0}, "not a Standard MIDI File"},
        {"header length below 6", badHeaderLength, "bad header length"},
        {"format 2", File(2, 96, {end}), "format 2 is not supported"},
        {"division 0", File(1, 0, {end}), "division is 0"},
        {"SMPTE rate that does not exist", File(1, 0xE928, {end}), "SMPTE"},
        {"chunk past the end of the file", pastEnd, "past the end of the file"},
        {"cut-off chunk header", trailing, "cut-off chunk header"},
        {"fewer tracks than announced", missingTrack, "announces 2 tracks"},
        {"no track at all", Header(0, 0, 96), "no track"},
        {"delta time of five bytes", File(0, 96, {{0x81, 0x81, 0x81, 0x81, 0x01, 0x90, 60, 64}}),
         "delta time"},
        {"delta time cut off", File(0, 96, {{0x81}}), "delta time"},
        {"data byte with no status before it", File(0, 96, {{0x00, 0x3C, 0x40}}), "without a status byte"},
        {"channel message cut off", File(0, 96, {{0x00, 0x90, 0x3C}}), "cut-off channel message"},
        {"status byte where data belongs", File(0, 96, {{0x00, 0x90, 0x3C, 0x90, 0x00}}), "channel message"},
        {"meta event past the track", File(0, 96, {{0x00, 0xFF, 0x01, 0x09, 'a'}}), "meta event runs past"},
        {"system exclusive past the track", File(0, 96, {{0x00, 0xF0, 0x05, 0x01}}), "system-exclusive"},
        {"system byte in a track", File(0, 96, {{0x00, 0xF4}}), "unexpected status byte 0xF4"},
        {"event cut off after its delta", File(0, 96, {{0x00}}), "ends inside an event"},
    };
    for (const Case& c : cases) {
        SmfFile f;
        std::string error;
        EXPECT_FALSE(Parse(c.data, &f, &error)) << c.name;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
    }
}

// Any prefix of a file, and any byte of it changed, is parsed or refused,
// never read past its end (AddressSanitizer builds check the reads).
TEST(SmfReader, CutAndCorruptedFilesAreParsedOrRefused) {
    SmfOutTrack conductor, notes;
    conductor.Tempo(0, 400000);
    conductor.TimeSignature(0, 6, 3);
    conductor.Tempo(960, 600000);
    notes.name = "notes";
    for (int i = 0; i < 24; ++i) {
        notes.Channel(i * 120, 0x00643090 + uint32_t(i) * 0x100);
        notes.Channel(i * 120 + 100, 0x00403080 + uint32_t(i) * 0x100);
    }
    notes.Channel(3000, 0x000012E1);
    const std::string path = testing::TempDir() + "timerhost_corrupt.mid";
    std::string error;
    ASSERT_TRUE(WriteSmfFile(path, 1, 480, {conductor, notes}, &error)) << error;
    Bytes good;
    {
        FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        int c;
        while ((c = std::fgetc(f)) != EOF) good.push_back(uint8_t(c));
        std::fclose(f);
        std::remove(path.c_str());
    }
    auto sane = [](const SmfFile& f) {
        for (const SmfTrack& t : f.tracks) {
            int64_t last = 0;
            for (const SmfEvent& e : t.events) {
                if (e.tick < last) return false;
                last = e.tick;
                if (e.kind != SmfEventKind::kChannel) continue;
                if (e.size < 2 || e.size > 3 || e.bytes[0] < 0x80) return false;
                for (int i = 1; i < e.size; ++i)
                    if (e.bytes[i] >= 0x80) return false;
            }
        }
        return true;
    };
    for (size_t n = 0; n <= good.size(); ++n) {
        const Bytes cut(good.begin(), good.begin() + ptrdiff_t(n));
        SmfFile f;
        std::string why;
        if (Parse(cut, &f, &why)) {
            EXPECT_TRUE(sane(f)) << "prefix " << n;
        } else {
            EXPECT_FALSE(why.empty()) << "prefix " << n;
        }
    }
    for (size_t i = 0; i < good.size(); ++i) {
        for (uint8_t v : {0x00, 0x7F, 0x80, 0xFF}) {
            Bytes bad = good;
            bad[i] = v;
            SmfFile f;
            std::string why;
            if (Parse(bad, &f, &why)) {
                EXPECT_TRUE(sane(f)) << "byte " << i << " = " << int(v);
            } else {
                EXPECT_FALSE(why.empty()) << "byte " << i << " = " << int(v);
            }
        }
    }
}

// What is no MIDI file is refused before it is read: a FIFO with no writer
// (which would block a plain open), a device that never ends, a directory,
// a file larger than any MIDI file (sparse, so it costs no disk).
TEST(SmfReader, WhatIsNotARegularFileOrTooLargeIsRefusedUnread) {
    const std::string dir = testing::TempDir();
    const std::string fifo = dir + "timerhost_fifo.mid", big = dir + "timerhost_big.mid";
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    FILE* f = std::fopen(big.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ASSERT_EQ(truncate(big.c_str(), off_t{300} << 20), 0);
    const struct {
        std::string path;
        const char* why;
    } cases[] = {
        {fifo, "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {dir, "is a directory"},
        {big, "too large for a MIDI file"},
        {dir + "timerhost_no_such.mid", "No such file"},
    };
    for (const auto& c : cases) {
        SmfFile file;
        std::string error;
        EXPECT_FALSE(ReadSmfFile(c.path, &file, &error)) << c.path;
        EXPECT_NE(error.find(c.why), std::string::npos) << c.path << ": " << error;
    }
    std::remove(fifo.c_str());
    std::remove(big.c_str());
}

// Start positions as bars, bar:beat, the display's m:ss.t and seconds, at
// 120 bpm in 4/4 with 480 ticks a quarter.
TEST(StartPosition, BarsBeatsTheDisplaysClockAndSeconds) {
    SmfFile file;
    file.ticksPerQuarter = 480;
    SmfTrack track;
    SmfEvent tempo;
    tempo.kind = SmfEventKind::kTempo;
    tempo.SetTempo(500000);
    track.events.push_back(tempo);
    track.endTick = 480 * 400;
    file.tracks.push_back(track);
    const struct {
        const char* text;
        double tick;  // < 0: refused
    } cases[] = {
        {"1", 0},          {"3", 3840},   {"2:3", 2880}, {"2:1.5", 2160}, {"0:01.5", 1440},
        {"1:02.0", 59520}, {"0:00.0", 0}, {"3s", 2880},  {"0:1.5", -1},   {"1:60.0", -1},
        {"1:0x.0", -1},    {"2:5", -1},   {"0", -1},     {"bar", -1},     {"-1:00.0", -1},
    };
    for (const auto& c : cases) {
        double tick = -1;
        std::string error;
        const bool ok = ParseStart(c.text, file, &tick, &error);
        if (c.tick < 0) {
            EXPECT_FALSE(ok) << c.text << " gave tick " << tick;
            EXPECT_FALSE(error.empty()) << c.text;
        } else {
            EXPECT_TRUE(ok) << c.text << ": " << error;
            EXPECT_NEAR(tick, c.tick, 1e-6) << c.text;
        }
    }
}

// ---- Writing ----------------------------------------------------------------

TEST(SmfWriter, WhatIsWrittenReadsBackTheSame) {
    SmfOutTrack a, b;
    a.name = "conductor";
    a.Tempo(0, 461538);
    a.TimeSignature(0, 7, 3);
    a.Tempo(5000, 300000);
    b.Channel(10, 0x00403C90);
    b.Channel(0, 0x000005C2);                        // written before the note: events are ordered by tick
    b.Channel(int64_t{0x0FFFFFFF} + 7, 0x00003C80);  // a gap longer than one delta time
    b.Channel(int64_t{0x0FFFFFFF} + 7, 0x00F0);      // not a channel message: left out
    const std::string path = testing::TempDir() + "timerhost_roundtrip.mid";
    std::string error;
    ASSERT_TRUE(WriteSmfFile(path, 1, 960, {a, b}, &error)) << error;
    SmfFile f;
    ASSERT_TRUE(ReadSmfFile(path, &f, &error)) << error;
    std::remove(path.c_str());
    EXPECT_EQ(f.ticksPerQuarter, 960u);
    ASSERT_EQ(f.tracks.size(), 2u);
    EXPECT_EQ(f.tracks[0].name, "conductor");
    ASSERT_EQ(f.tracks[0].events.size(), 3u);
    EXPECT_EQ(f.tracks[0].events[0].Tempo(), 461538u);
    EXPECT_EQ(f.tracks[0].events[1].numerator, 7);
    EXPECT_EQ(f.tracks[0].events[1].denominatorPower, 3);
    EXPECT_EQ(f.tracks[0].events[2].tick, 5000);
    const std::vector<SmfEvent>& e = f.tracks[1].events;
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].tick, 0);
    EXPECT_EQ(e[0].bytes[0], 0xC2);
    EXPECT_EQ(e[1].tick, 10);
    EXPECT_EQ(e[2].tick, int64_t{0x0FFFFFFF} + 7);
    EXPECT_EQ(e[2].bytes[0], 0x80);
}

// A take with a bar of count-in in 4/4 (3840 ticks): one note played
// well inside the count-in, one that starts in it and ends after bar 1
// began, one after.  With the pickup the file starts at the count-in's
// downbeat and every note keeps its time, a marker at bar 1; without it,
// what began before bar 1 is left out.  Nothing is stacked at 0.
TEST(Recorder, WhatIsPlayedDuringTheCountInKeepsItsTimeOrIsLeftOut) {
    const std::vector<Recorded> take = {
        {-3000, 0x00403C90}, {-2500, 0x00403C80},  // in the count-in
        {-100, 0x00403E90},  {200, 0x00403E80},    // across bar 1
        {960, 0x00404090},   {1400, 0x00404080},   // in the take
    };
    const struct {
        bool pickup;
        std::vector<std::pair<int64_t, uint8_t>> notes;  // tick, status
    } cases[] = {
        {true, {{840, 0x90}, {1340, 0x80}, {3740, 0x90}, {4040, 0x80}, {4800, 0x90}, {5240, 0x80}}},
        {false, {{960, 0x90}, {1400, 0x80}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pickup ? "pickup" : "no pickup");
        RecordConfig config;
        config.inputs = {0};
        config.countInBars = 1;
        config.pickup = c.pickup;
        config.path = testing::TempDir() + "timerhost_take.mid";
        RecordResult result;
        std::string error;
        ASSERT_TRUE(WriteTake(config, take, 1500, 1920, &result, &error)) << error;
        SmfFile f;
        ASSERT_TRUE(ReadSmfFile(config.path, &f, &error)) << error;
        std::FILE* raw = std::fopen(config.path.c_str(), "rb");
        ASSERT_NE(raw, nullptr);
        std::string bytes(4096, '\0');
        bytes.resize(std::fread(bytes.data(), 1, bytes.size(), raw));
        std::fclose(raw);
        std::remove(config.path.c_str());
        EXPECT_EQ(bytes.find("\xFF\x06\x04take") != std::string::npos, c.pickup);
        ASSERT_EQ(f.tracks.size(), 2u);
        std::vector<std::pair<int64_t, uint8_t>> notes;
        for (const SmfEvent& e : f.tracks[1].events) notes.push_back({e.tick, e.bytes[0]});
        EXPECT_EQ(notes, c.notes);
        EXPECT_EQ(result.notes, c.notes.size() / 2);
    }
}

// -p and -i: a number as it is, a whole name, or a part of exactly one.
TEST(DeviceNames, ANumberANameOrAPartThatNoOtherNameHas) {
    const std::vector<std::string> names = {"TIMER", "TIMER synth (FluidSynth)", "keyboard:in", "keys2:in"};
    const struct {
        const char* given;
        int index;          // -1: refused
        const char* error;  // part of the error
    } cases[] = {
        {"2", 2, nullptr},
        {"17", 17, nullptr},    // numbers are checked by the caller
        {"TIMER", 0, nullptr},  // whole, though also part of another
        {"synth", 1, nullptr},
        {"keyboard", 2, nullptr},
        {"keys2:in", 3, nullptr},
        {"key", -1, "more than one"},
        {"in", -1, "keyboard:in, keys2:in"},
        {"nosuch", -1, "no output port named 'nosuch'"},
        {"", -1, "no output port named ''"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        int index = -5;
        std::string error;
        const bool found = FindDevice(c.given, names, "output port", &index, &error);
        EXPECT_EQ(found, c.index >= 0);
        if (found) {
            EXPECT_EQ(index, c.index);
        }
        if (c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

// The capture spools what it gets and writes one track per port: its own
// and the tapped ones, each message on its port's track, in order, with
// system messages left out.
TEST(Capture, OneTrackPerPortFromTheSpool) {
    CaptureOutput capture;
    const std::string path = testing::TempDir() + "timerhost_capture.mid";
    std::string error;
    ASSERT_TRUE(capture.Start(path, &error)) << error;
    capture.AddPort(2, "capture");
    capture.AddPort(1, "synth");
    std::vector<uint32_t> own, synth;
    for (uint32_t i = 0; i < 3000; ++i) {  // more than one spool chunk
        const uint32_t note = 0x00400090u | (i % 100) << 8;
        capture.Send(note);
        own.push_back(note);
        if (i % 3 == 0) {
            capture.Tap(1, 0x00647699u);  // a click
            synth.push_back(0x00647699u);
        }
    }
    capture.Send(0xFF);  // System Reset: no place in a file
    ASSERT_TRUE(capture.Finish(&error)) << error;
    EXPECT_EQ(capture.MessageCount(), own.size() + synth.size() + 1);
    SmfFile f;
    ASSERT_TRUE(ReadSmfFile(path, &f, &error)) << error;
    std::remove(path.c_str());
    ASSERT_EQ(f.tracks.size(), 3u);
    EXPECT_EQ(f.tracks[1].name, "port 1: synth");
    EXPECT_EQ(f.tracks[2].name, "port 2: capture");
    const std::vector<uint32_t>* expected[] = {&synth, &own};
    for (size_t t = 0; t < 2; ++t) {
        const std::vector<SmfEvent>& events = f.tracks[t + 1].events;
        ASSERT_EQ(events.size(), expected[t]->size()) << t;
        for (size_t i = 0; i < events.size(); ++i) {
            const uint32_t packed = events[i].bytes[0] | events[i].bytes[1] << 8 | events[i].bytes[2] << 16;
            ASSERT_EQ(packed, (*expected[t])[i]) << t << " " << i;
            if (i > 0) {
                ASSERT_GE(events[i].tick, events[i - 1].tick);
            }
        }
    }
}

namespace {

std::atomic<uint64_t> gFakeNs{0};
uint64_t FakeNs() noexcept {
    return gFakeNs.load();
}

// The track chunks of a file as written, whole.
std::vector<Bytes> TrackChunks(const std::string& path) {
    std::vector<Bytes> out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    Bytes all;
    for (int c; (c = std::fgetc(f)) != EOF;) all.push_back(uint8_t(c));
    std::fclose(f);
    for (size_t at = 14; at + 8 <= all.size();) {
        const size_t n =
            size_t(all[at + 4]) << 24 | size_t(all[at + 5]) << 16 | size_t(all[at + 6]) << 8 | all[at + 7];
        out.emplace_back(all.begin() + std::ptrdiff_t(at),
                         all.begin() + std::ptrdiff_t(std::min(all.size(), at + 8 + n)));
        at += 8 + n;
    }
    return out;
}

Bytes NamedTrack(const std::string& name, const Bytes& events) {
    // Byte by byte: inserting ranges here trips a false array-bounds
    // warning of the compiler in the sanitizer builds.
    Bytes body{0x00, 0xFF, 0x03, uint8_t(name.size())};
    for (char c : name) body.push_back(uint8_t(c));
    for (uint8_t b : events) body.push_back(b);
    for (uint8_t b : {0x00, 0xFF, 0x2F, 0x00}) body.push_back(b);
    return Chunk(body);
}

}  // namespace

// The system-exclusive messages sent past the engine go on their port's
// track at their time as F0 events (the length a variable-length quantity,
// then the bytes after F0 through F7), among the engine's messages: at the
// same time the engine's first.  A port without a track and a message that
// is not whole leave no trace.
TEST(Capture, SystemExclusiveOnItsPortsTrackAtItsTime) {
    gFakeNs.store(5000000000u);
    SetDeviceClock(FakeNs);
    CaptureOutput capture;
    const std::string path = testing::TempDir() + "timerhost_capture_sysex.mid";
    std::string error;
    ASSERT_TRUE(capture.Start(path, &error)) << error;
    capture.AddPort(2, "capture");
    capture.AddPort(1, "synth");
    const Bytes reset{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
    const Bytes volume{0xF0, 0x7F, 0x7F, 0x04, 0x01, 0x00, 0x20, 0xF7};
    Bytes bulk{0xF0, 0x43};  // 200 bytes: a length of two bytes
    while (bulk.size() < 199) bulk.push_back(uint8_t(bulk.size() & 0x7F));
    bulk.push_back(0xF7);
    auto at = [](uint64_t tenthsOfMs) { gFakeNs.store(5000000000u + tenthsOfMs * 100000u); };
    at(10);
    capture.Send(0x00644090u);
    capture.TapSysex(2, reset);  // the same time as the note: after it
    at(20);
    capture.TapSysex(1, volume);
    capture.TapSysex(5, volume);              // no track for port 5
    capture.TapSysex(2, {0xF0, 0x43, 0x10});  // not whole
    at(30);
    capture.Tap(1, 0x00647699u);
    capture.TapSysex(2, bulk);
    at(200);
    capture.TapSysex(2, reset);  // after the last of the engine's
    ASSERT_TRUE(capture.Finish(&error)) << error;
    SetDeviceClock(nullptr);
    const std::vector<Bytes> chunks = TrackChunks(path);
    std::remove(path.c_str());
    ASSERT_EQ(chunks.size(), 3u);
    Bytes own{0x0A, 0x90, 0x40, 0x64, 0x00, 0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0x14, 0xF0, 0x81, 0x47};
    own.insert(own.end(), bulk.begin() + 1, bulk.end());
    own.insert(own.end(), {0x81, 0x2A, 0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7});
    const Bytes synth{0x14, 0xF0, 0x07, 0x7F, 0x7F, 0x04, 0x01, 0x00, 0x20, 0xF7, 0x0A, 0x99, 0x76, 0x64};
    EXPECT_EQ(chunks[1], NamedTrack("port 1: synth", synth));
    EXPECT_EQ(chunks[2], NamedTrack("port 2: capture", own));
    EXPECT_EQ(capture.SysexCount(), 4u);
}

// ---- Tempo and meter maps ------------------------------------------------------

TEST(TempoAndMeterMaps, PositionsAcrossChanges) {
    SmfFile f;
    f.ticksPerQuarter = 480;
    SmfTrack t;
    auto tempo = [&](int64_t tick, uint32_t us) {
        SmfEvent e;
        e.tick = tick;
        e.kind = SmfEventKind::kTempo;
        e.SetTempo(us);
        t.events.push_back(e);
    };
    auto meter = [&](int64_t tick, uint8_t num, uint8_t pow) {
        SmfEvent e;
        e.tick = tick;
        e.kind = SmfEventKind::kTimeSignature;
        e.numerator = num;
        e.denominatorPower = pow;
        t.events.push_back(e);
    };
    tempo(0, 500000);
    meter(0, 4, 2);
    tempo(1920, 250000);
    meter(3840, 3, 3);  // 3/8 from bar 3
    meter(4560, 2, 2);  // a change in the middle of a 3/8 bar starts a new bar
    f.tracks.push_back(t);
    TempoMap tm(f);
    MeterMap mm(f, tm.TicksPerQuarter());
    EXPECT_DOUBLE_EQ(tm.SecondsAt(1920), 2.0);
    EXPECT_DOUBLE_EQ(tm.SecondsAt(3840), 3.0);
    EXPECT_NEAR(tm.TickAt(2.5), 2880, 1e-6);
    EXPECT_EQ(tm.TempoAt(1920), 250000u);
    struct Case {
        double tick;
        int64_t bar, beat;
    } const cases[] = {{0, 1, 1},    {479, 1, 1},  {480, 1, 2},  {1920, 2, 1}, {3840, 3, 1},
                       {4080, 3, 2}, {4320, 3, 3}, {4559, 3, 3}, {4560, 4, 1}, {5040, 4, 2}};
    // 3/8 bars of 720 ticks from 3840; the change to 2/4 at 4560 starts bar 4.
    for (const Case& c : cases) {
        const BarBeat b = mm.Position(c.tick);
        EXPECT_EQ(b.bar, c.bar) << c.tick;
        EXPECT_EQ(b.beat, c.beat) << c.tick;
    }
    EXPECT_DOUBLE_EQ(mm.TickOf(4), 4560);
    EXPECT_DOUBLE_EQ(mm.TickOf(5), 4560 + 960);
    EXPECT_DOUBLE_EQ(mm.BarStart(4100), 3840);
}

// ---- The engine's arithmetic as the host repeats it ---------------------------

TEST(EngineTimebase, AgreesWithTheEnginesDocumentedExamples) {
    {
        EngineTimebase tb;  // 1920 ticks per whole note, 120 beats per minute
        tb.SetTicksPerWhole(1920);
        tb.Tempo(500000, 0);
        EXPECT_EQ(tb.TickRate(), 960);
        EXPECT_EQ(tb.MeasureMs(4, 2), 2000u);
        EXPECT_EQ(tb.BeatMs(4, 2), 500u);
        EXPECT_EQ(tb.MeasureMs(3, 3), 750u);  // 3/8
        EXPECT_EQ(tb.BeatMs(3, 3), 250u);
        tb.Ratio(1, 2, 0);  // twice as fast
        EXPECT_EQ(tb.TickRate(), 1920);
    }
    {
        EngineTimebase tb;  // 96 ticks a second, origin at 0
        tb.SetTickRate(96);
        struct Case {
            int32_t tick, ms;
        } const toMs[] = {{96, 1000}, {1, 10}, {-1, -10}};
        for (const Case& c : toMs) EXPECT_EQ(tb.TickToMs(c.tick), c.ms) << c.tick;
        const Case toTick[] = {{0, 5}, {1, 6}, {1, 10}, {96, 1000}, {0, -15}, {-1, -16}};
        for (const Case& c : toTick) EXPECT_EQ(tb.MsToTick(c.ms), c.tick) << c.ms;
        // A tempo change re-bases: tick 960 keeps its 10000 ms.
        tb.SetTicksPerWhole(96);
        tb.Tempo(250000, 960);
        EXPECT_EQ(tb.TickRate(), 96);
        EXPECT_EQ(tb.OriginMs(), 10000);
        EXPECT_EQ(tb.TickToMs(1056), 11000);
        EXPECT_EQ(tb.MsToTick(10999), 1056);
    }
}

// ---- Turning a file into events -----------------------------------------------

struct Piece {
    uint32_t ppq = 480;
    double ticksPerSecond = 0;  // SMPTE when set
    std::vector<std::pair<int64_t, uint32_t>> tempos;
    std::vector<std::pair<int64_t, std::pair<uint8_t, uint8_t>>> meters;
    int64_t notes = 0;  // on a grid
    int64_t every = 0;  // ticks between notes
};

SmfFile Make(const Piece& p) {
    SmfFile f;
    f.ticksPerQuarter = p.ppq;
    f.ticksPerSecond = p.ticksPerSecond;
    if (p.ticksPerSecond > 0) f.ticksPerQuarter = 0;
    SmfTrack conductor, notes;
    for (const auto& [tick, us] : p.tempos) {
        SmfEvent e;
        e.tick = tick;
        e.kind = SmfEventKind::kTempo;
        e.SetTempo(us);
        conductor.events.push_back(e);
    }
    for (const auto& [tick, m] : p.meters) {
        SmfEvent e;
        e.tick = tick;
        e.kind = SmfEventKind::kTimeSignature;
        e.numerator = m.first;
        e.denominatorPower = m.second;
        conductor.events.push_back(e);
    }
    std::stable_sort(conductor.events.begin(), conductor.events.end(),
                     [](const SmfEvent& a, const SmfEvent& b) { return a.tick < b.tick; });
    for (int64_t i = 0; i < p.notes; ++i) {
        SmfEvent on;
        on.tick = i * p.every;
        on.size = 3;
        on.bytes[0] = 0x90 | (i % 3);
        on.bytes[1] = uint8_t(40 + i % 50);
        on.bytes[2] = 100;
        notes.events.push_back(on);
        SmfEvent off = on;
        off.tick += p.every / 2;
        off.bytes[0] = 0x80 | (i % 3);
        off.bytes[2] = 0x40;
        notes.events.push_back(off);
    }
    std::stable_sort(notes.events.begin(), notes.events.end(),
                     [](const SmfEvent& a, const SmfEvent& b) { return a.tick < b.tick; });
    conductor.endTick = notes.endTick = p.notes * p.every;
    f.tracks = {conductor, notes};
    return f;
}

Piece Ramp(uint32_t ppq, int bars, uint32_t from, uint32_t to) {
    Piece p;
    p.ppq = ppq;
    for (int b = 0; b < bars; ++b)
        p.tempos.push_back({int64_t(b) * 4 * ppq, uint32_t(int64_t(from) + (int64_t(to) - from) * b / bars)});
    p.notes = bars * 8;
    p.every = ppq / 2;
    return p;
}

struct SequenceCase {
    const char* name;
    Piece piece;
    SequenceOptions options;
};

std::vector<SequenceCase> SequenceCases() {
    auto opts = [](double start, uint32_t tempo, uint32_t countIn, bool metronome,
                   std::vector<uint8_t> ports) {
        SequenceOptions o;
        o.startTick = start;
        o.tempoPercent = tempo;
        o.countInBars = countIn;
        o.metronome = metronome;
        o.ports = std::move(ports);
        return o;
    };
    // 119 beats per minute: a whole note is 2016808 us, and whole ticks per
    // second truncate far from the file's times.
    Piece p119;
    p119.tempos = {{0, 504202}};
    p119.notes = 240;
    p119.every = 240;
    Piece sparse;  // 96 ticks per quarter, one odd tempo
    sparse.ppq = 96;
    sparse.tempos = {{0, 512345}};
    sparse.notes = 120;
    sparse.every = 37;
    Piece fine;  // a division above the engine's limit
    fine.ppq = 1920;
    fine.tempos = {{0, 500000}, {7680, 428571}};
    fine.notes = 100;
    fine.every = 700;
    Piece smpte;
    smpte.ticksPerSecond = 25 * 40;
    smpte.notes = 100;
    smpte.every = 130;
    Piece meters = Ramp(480, 12, 400000, 700000);
    meters.meters = {{0, {3, 2}}, {3 * 3 * 480, {7, 3}}};
    return {
        {"119 bpm at 480 ppq", p119, opts(0, 100, 0, false, {1})},
        {"a tempo change every bar", Ramp(480, 40, 400000, 650000), opts(0, 100, 0, false, {1})},
        {"96 ppq at an odd tempo", sparse, opts(0, 100, 0, false, {1})},
        {"1920 ppq", fine, opts(0, 100, 0, false, {1, 2})},
        {"SMPTE time", smpte, opts(0, 100, 0, false, {1})},
        {"faster and from the middle", Ramp(256, 30, 550000, 450000),
         opts(256 * 4 * 7 + 100, 150, 0, false, {1})},
        {"slower, count-in and metronome", meters, opts(480 * 3 * 2, 70, 2, true, {3})},
    };
}

TEST(Sequence, EveryEventGetsTheTickWhoseSongTimeIsItsOwn) {
    for (const SequenceCase& c : SequenceCases()) {
        SCOPED_TRACE(c.name);
        const SmfFile f = Make(c.piece);
        Sequence s;
        std::string error;
        ASSERT_TRUE(Sequence::Build(f, c.options, &s, &error)) << error;
        const auto& events = s.Events();
        const auto& timings = s.Timings();
        ASSERT_EQ(events.size(), timings.size());
        size_t channel = 0;
        double worst = 0;
        for (size_t i = 0; i < events.size(); ++i) {
            if (i > 0) {
                ASSERT_GE(events[i].Tick, events[i - 1].Tick) << i;
            }
            EXPECT_EQ(events[i].ForwardValue, i);
            worst = std::max(worst, std::abs(timings[i].engineMs - timings[i].exactMs));
            if (!(events[i].ForwardMessage & 0x80000000u)) {
                ++channel;
                const uint32_t port = events[i].ForwardMessage >> 24;
                EXPECT_NE(std::find(c.options.ports.begin(), c.options.ports.end(), port),
                          c.options.ports.end());
            }
        }
        // A song time is whole milliseconds: half of one is the best there is.
        EXPECT_LE(worst, 0.5 + 1e-9);
        const double start = c.options.startTick;
        size_t expected = 0;
        for (const SmfEvent& e : f.tracks[1].events) expected += double(e.tick) >= start;
        EXPECT_EQ(channel, expected * c.options.ports.size());
        EXPECT_EQ(events.back().ForwardMessage, kNoOperation);  // the end of the piece
    }
}

// Ticks spaced by the file's own division would not do: the same piece at
// 119 beats per minute drifts by tens of milliseconds within a minute.
TEST(Sequence, FileTicksAloneWouldDriftOnTheEngine) {
    EngineTimebase tb;
    tb.SetTicksPerWhole(1920);
    tb.Tempo(504202, 0);
    const int32_t minuteTicks = 480 * 119;  // 119 quarter notes
    EXPECT_GT(std::abs(tb.TickToMs(minuteTicks) - 60000), 50);
}

// ---- On the engine, simulated ---------------------------------------------------

class OnTheEngine : public testing::Test {
protected:
    void SetUp() override {
        TimerSimInstall();
        device_ = TimerSimAddOutputDevice("out");
        InitializeDll(kWindow);
    }
    void TearDown() override {
        StopTimer();
        BeforeFreeDll();
        TimerSimUninstall();
    }

    struct Sent {
        uint32_t time, message;
    };
    // Plays the sequence through a buffer of `capacity` events, topping it
    // up after every millisecond as the host does, and returns what reached
    // the device.
    std::vector<Sent> Run(const Sequence& s, uint32_t capacity) {
        CircularBuffer* buf = AllocCircularBuffer(capacity);
        EXPECT_NE(buf, nullptr);
        EnableSound(1u << 1);
        for (uint32_t w : s.SetupCommands()) MidiMessage(w, 0);
        for (uint32_t w : ClickCommands(1)) MidiMessage(w, 0);
        TimerSimClearOutLog(device_);
        SequenceCursor cursor(s);
        FeedBuffer(buf, &cursor);
        EXPECT_EQ(StartTimer(1, s.MeasureMs(), s.BeatMs(), 0, s.ClickStartTick(), kWindow, buf,
                             s.ClickFlags(), 1u << 1),
                  1u);
        const uint32_t limit = uint32_t(s.PlaySeconds() * 1000) + 2000;
        for (uint32_t ms = 0; ms < limit && !(cursor.Done() && IsBufEmpty(buf)); ++ms) {
            TimerSimAdvance(1);
            FeedBuffer(buf, &cursor);
        }
        EXPECT_TRUE(cursor.Done());
        EXPECT_EQ(cursor.Made(), s.EventCount());
        StopTimer();
        FreeCircularBuffer(buf);
        std::vector<Sent> out;
        for (uint32_t i = 0; i < TimerSimOutEventCount(device_); ++i) {
            TimerSimOutEvent e;
            TimerSimOutEventAt(device_, i, &e);
            if (e.kind == TIMER_SIM_OUT_SHORTMSG) out.push_back({e.time, e.value & 0xFFFFFF});
        }
        return out;
    }

    static inline const HWND kWindow = reinterpret_cast<HWND>(0x5150);
    int device_ = 0;
};

// Every note reaches the device in order, within a millisecond of its
// exact time, through a buffer that holds 8 events ahead.
TEST_F(OnTheEngine, NotesGoOutAtTheFilesTimes) {
    for (const SequenceCase& c : SequenceCases()) {
        if (c.options.metronome) continue;
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        SequenceOptions o = c.options;
        o.ports = {1};
        Sequence s;
        std::string error;
        const SmfFile f = Make(c.piece);  // the sequence reads it as it plays
        ASSERT_TRUE(Sequence::Build(f, o, &s, &error)) << error;
        std::vector<std::pair<double, uint32_t>> expected;  // exact ms, message
        for (size_t i = 0; i < s.Events().size(); ++i) {
            const uint32_t w = s.Events()[i].ForwardMessage;
            if (!(w & 0x80000000u) && (w & 0xE0) == 0x80)
                expected.push_back({s.Timings()[i].exactMs, w & 0xFFFFFF});
        }
        std::vector<Sent> sent = Run(s, 32);
        sent.erase(std::remove_if(sent.begin(), sent.end(),
                                  [](const Sent& m) { return (m.message & 0xE0) != 0x80; }),
                   sent.end());
        ASSERT_EQ(sent.size(), expected.size());
        const double offset = double(sent.front().time) - expected.front().first;
        for (size_t i = 0; i < sent.size(); ++i) {
            ASSERT_EQ(sent[i].message, expected[i].second) << i;
            EXPECT_NEAR(double(sent[i].time) - offset, expected[i].first, 1.0) << i;
        }
    }
}

// With the metronome, the downbeat clicks fall on the file's bar lines and
// the others on its beats, across tempo and meter changes, count-in first.
// The engine's beats are whole milliseconds, so a click may be early by up
// to a millisecond for every beat of its bar.
TEST_F(OnTheEngine, ClicksFallOnTheBarsAndBeats) {
    Piece at112 = Ramp(480, 10, 535714, 535714);  // 112 bpm: 2142 ms bars of 535 ms beats
    at112.tempos.push_back({480 * 4 * 5, 461538});
    SequenceOptions plain;
    plain.metronome = true;
    plain.ports = {1};
    const SequenceCase cases[] = {SequenceCases().back(), {"4/4 at 112 and 130 bpm", at112, plain}};
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ASSERT_TRUE(c.options.metronome);
        const SmfFile f = Make(c.piece);
        Sequence s;
        std::string error;
        ASSERT_TRUE(Sequence::Build(f, c.options, &s, &error)) << error;
        const std::vector<Sent> sent = Run(s, 64);

        // Where the clicks belong, in ms of song time: the count-in bars at
        // the starting tempo, then every beat of the file from the start bar.
        const TempoMap tempo(f);
        const MeterMap meter(f, tempo.TicksPerQuarter());
        const double scale = 100.0 / c.options.tempoPercent;
        const double start = c.options.startTick;
        const double bar0 = meter.TickOf(meter.Position(start).bar);
        const double barMs = meter.TicksPerBar(int64_t(start)) * tempo.SecondsPerTickAt(start) * 1000 * scale;
        const double countInMs = barMs * c.options.countInBars;
        const Meter startMeter = meter.At(int64_t(start));
        struct Beat {
            double ms;
            bool downbeat;
            int perBar;
        };
        std::vector<Beat> beats;
        for (uint32_t b = 0; b < c.options.countInBars; ++b)
            for (int k = 0; k < startMeter.numerator; ++k)
                beats.push_back({b * barMs + k * barMs / startMeter.numerator, k == 0, startMeter.numerator});
        const double endSeconds = tempo.SecondsAt(double(f.tracks[1].endTick));
        for (int64_t bar = meter.Position(start).bar;; ++bar) {
            const Meter m = meter.At(int64_t(meter.TickOf(bar)));
            bool past = false;
            for (int k = 0; k < m.numerator && !past; ++k) {
                const double sec = tempo.SecondsAt(meter.TickOf(bar, 1 + k));
                past = sec >= endSeconds - 1e-9;
                if (!past)
                    beats.push_back(
                        {countInMs + (sec - tempo.SecondsAt(bar0)) * 1000 * scale, k == 0, m.numerator});
            }
            if (past) break;
        }
        std::vector<Sent> clicks;
        for (const Sent& m : sent)
            if ((m.message & 0xFF) == 0x99 && ((m.message >> 16) & 0x7F) > 0) clicks.push_back(m);
        ASSERT_EQ(clicks.size(), beats.size());
        const double offset = double(clicks.front().time) - beats.front().ms;
        for (size_t i = 0; i < clicks.size(); ++i) {
            const uint32_t note = (clicks[i].message >> 8) & 0x7F;
            EXPECT_EQ(note, beats[i].downbeat ? kAccentClick : kBeatClick) << i;
            EXPECT_LE(std::abs(double(clicks[i].time) - offset - beats[i].ms), beats[i].perBar) << i;
        }
    }
}

// Files that once made the host loop without end or run out of memory:
// a slow tempo after one so fast that the tick rate truncates to 0, and
// a song time past 2^31 ms.  The first two play, every event near its
// time and the engine's clock never stopped; the third is refused.
TEST_F(OnTheEngine, FilesThatBrokeTheTimeBase) {
    const struct {
        const char* file;
        const char* refused;  // part of the error, or null
    } cases[] = {
        {"fast-then-slow.mid", nullptr},
        {"fast-then-slow-long.mid", nullptr},
        {"past-2-31-ms.mid", "32-bit milliseconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TearDown();
        SetUp();
        SmfFile f;
        std::string error;
        ASSERT_TRUE(ReadSmfFile(std::string(TIMERHOST_REGRESS_DIR "/") + c.file, &f, &error)) << error;
        SequenceOptions o;
        o.ports = {1};
        Sequence s;
        const bool built = Sequence::Build(f, o, &s, &error);
        if (c.refused) {
            EXPECT_FALSE(built);
            EXPECT_NE(error.find(c.refused), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(built) << error;
        // The slow tempo takes a finer time base, at its own tick.
        const std::vector<EventRecord> events = s.Events();
        const std::vector<Sequence::Timing> timings = s.Timings();
        size_t finer = 0;
        for (size_t i = 0; i < events.size(); ++i) {
            if ((events[i].ForwardMessage >> 24) == TIMER_CMD_TICKS_PER_WHOLE) {
                ++finer;
                ASSERT_LT(i + 1, events.size());
                EXPECT_EQ(events[i + 1].ForwardMessage, TempoCommand(0xFFFFFF));
                EXPECT_EQ(events[i + 1].Tick, events[i].Tick);
            }
        }
        EXPECT_EQ(finer, 1u);
        // At about 63 ticks a second, half a tick is the best there is.
        for (size_t i = 0; i < events.size(); ++i)
            EXPECT_LE(std::abs(timings[i].engineMs - timings[i].exactMs), 8.0) << i;
        // On the engine: the note ends at its time, the clock goes on.
        const std::vector<Sent> sent = Run(s, 16);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].message, 0x403C90u);
        EXPECT_EQ(sent[1].message, 0x403C80u);
        double offMs = 0;
        for (size_t i = 0; i < events.size(); ++i)
            if ((events[i].ForwardMessage & 0xF0) == 0x80) offMs = timings[i].exactMs;
        EXPECT_NEAR(double(sent[1].time - sent[0].time), offMs - 2, 17.0);
    }
}

// A seek starts the stream again at a tick, forward or back: the events
// before it are handed over in order (for their commands and channel
// settings), the rest go into the buffer with the numbers they always had,
// so that the end is still known; past the end nothing is left to play.
TEST_F(OnTheEngine, AStreamStartsAgainAtATickAndKeepsItsNumbers) {
    for (const SequenceCase& c : SequenceCases()) {
        SCOPED_TRACE(c.name);
        const SmfFile f = Make(c.piece);
        Sequence s;
        std::string error;
        ASSERT_TRUE(Sequence::Build(f, c.options, &s, &error)) << error;
        const std::vector<EventRecord> events = s.Events();
        CircularBuffer* buf = AllocCircularBuffer(uint32_t(events.size()) * 4 + 16);
        ASSERT_NE(buf, nullptr);
        PlayStream stream(s, nullptr, 1);
        stream.Feed(buf);
        const int32_t mid = events[events.size() / 2].Tick;
        for (int32_t tick : {mid, events.front().Tick, mid + 1, events.back().Tick, events.back().Tick + 1}) {
            SCOPED_TRACE(tick);
            ClearCircularBuffer(buf);
            std::vector<EventRecord> skipped, fed;
            ASSERT_TRUE(stream.Restart(tick, [&](const EventRecord& e) { skipped.push_back(e); }));
            stream.Feed(buf);
            EXPECT_TRUE(stream.AllIn());
            for (EventRecord e; GetEvent(buf, &e);) fed.push_back(e);
            size_t kept = 0;
            while (kept < events.size() && events[kept].Tick < tick) ++kept;
            ASSERT_EQ(skipped.size(), kept);
            ASSERT_EQ(fed.size(), events.size() - kept);
            for (size_t i = 0; i < kept; ++i)
                EXPECT_EQ(skipped[i].ForwardMessage, events[i].ForwardMessage) << i;
            for (size_t i = 0; i < fed.size(); ++i) {
                EXPECT_EQ(fed[i].Tick, events[kept + i].Tick) << i;
                EXPECT_EQ(fed[i].ForwardMessage, events[kept + i].ForwardMessage) << i;
                EXPECT_EQ(fed[i].ForwardValue, kept + i);
            }
            if (!fed.empty()) {
                EXPECT_TRUE(stream.IsLast(fed.back().ForwardValue));
            }
        }
        PlayStream loop(s, &s, 3);
        EXPECT_FALSE(loop.Restart(mid, [](const EventRecord&) { FAIL(); }));
        FreeCircularBuffer(buf);
    }
}

}  // namespace
