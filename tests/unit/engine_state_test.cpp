// Every field of the engine state holds its value at load after a reset.
#include <gtest/gtest.h>

#include <cstdint>

#include "engine/state.h"

using timer::g;

namespace {

// Scribbles over every field so that the reset has something to undo.
void Scribble() {
    // Each value written below differs from the one the test expects after the reset, or a field
    // the reset forgot would still pass. 9 serves for most fields and 1 for most of the flags; a
    // field whose load value is 9 or 1 needs something else. A field added to the state needs a
    // line here as well as a check in the test.
    g.TimerRunning = 1;
    g.TimerId = 9;
    g.TimerPeriodMs = 9;
    g.TimerBeganPeriod = 9;
    g.StartTick = 9;
    g.ClockStepMs = 9;
    g.ExternalSync = 1;
    g.ExternalClockMs = 9;
    g.ExternalClockRunning = 1;
    g.ClockOffsetMs = 9;
    g.SongMs = 9;
    g.TickRate = 9;
    g.OriginTick = 9;
    g.OriginMs = 9;
    // This field is atomic, so the assignment is an atomic store and the test reads it back with
    // load().
    g.TickInProgress = true;
    g.LastPeriodTick = 9;
    // Address 9 belongs to no object. The reset may only overwrite this pointer and the two buffer
    // pointers below; following or freeing one of them would most likely crash the test.
    g.AppWindow = reinterpret_cast<HWND>(uintptr_t{9});
    g.PlayBuffer = reinterpret_cast<CircularBuffer*>(uintptr_t{9});
    g.RecordBuffer = reinterpret_cast<CircularBuffer*>(uintptr_t{9});
    g.PlayFlags = 9;
    g.PlayFlagsMask = 9;
    g.MeasureMs = 9;
    g.BeatMs = 9;
    g.NextMeasureMs = 9;
    g.NextBeatMs = 9;
    g.LastClickMs = 9;
    g.MetronomeOn = 1;
    g.CountInMeasures = 9;
    g.ClickPort = 9;
    // The channel is 9 at load, so the usual 9 would hide a missed reset here.
    g.ClickChannel = 1;
    g.AccentNote = 1;
    g.AccentVelocity = 1;
    g.BeatNote = 1;
    g.BeatVelocity = 1;
    g.AccentOnMsg = 9;
    g.BeatOnMsg = 9;
    g.AccentOffMsg = 9;
    g.BeatOffMsg = 9;
    g.AccentSounding = 1;
    g.BeatSounding = 1;
    g.TicksPerWhole = 9;
    g.WholeNoteUs = 9;
    g.TempoMultiplier = 9;
    g.TempoRatioDen = 9;
    g.TempoRatioNum = 9;
    g.BeatsPerMeasure = 9;
    g.BeatUnit = 9;
    g.TicksPerMeasure = 9;
    g.TickRateLocked = 1;
    g.TempoOverride = 1;
    g.SoundEnabled = 1;
    g.OutPortMask = 9;
    g.OutPortCount = 9;
    g.GlobalTranspose = 9;
    g.ThruEnabled = 1;
    g.ThruPort = 9;
    g.ThruChannel = 9;
    g.InPortCount = 9;
    g.Recording = 1;
    g.RecordStartMs = 9;
    g.RecordEndMs = 9;
    // The one flag that is set at load, hence 0 where the other flags get 1.
    g.RecordWaitFirst = 0;
    g.RecordOffsetMs = 9;
    g.InputBaseMs = 9;
    g.EchoOutMask = 9;
    g.SavedEchoInMask = 9;
    g.SavedEchoOutMask = 9;
    for (int i = 0; i < timer::kPortCount; ++i) {
        // Not a handle: only looked at, never used.
        g.OutPorts[i].handle.store(reinterpret_cast<MidiOutHandle*>(uintptr_t{9}));
        // Only the first element of senders is set here, and only that one is checked afterwards.
        g.OutPorts[i].senders[0].store(1);
        g.OutPorts[i].epoch.store(3);
        g.PortVolumes[i].SavedVolume = 9;
        g.PortVolumes[i].LeftLevel = 9;
        g.PortVolumes[i].RightLevel = 9;
        g.PortVolumes[i].VelocityPercent = 9;
    }
    // The per-channel tables are flat, with one entry for each channel of each port, so this
    // single loop reaches all of them.
    for (int i = 0; i < timer::kChannelCount; ++i) {
        g.ChannelTranspose[i] = 9;
        g.ChannelFilter[i] = 9;
        g.NoteCount[i] = 9;
        // The reference matters: with a plain auto the loop would write to copies and leave the
        // table in g untouched.
        for (auto& w : g.NoteBits[i]) w = 9;
    }
    for (auto& h : g.InPorts) h = 9;
    // As with the port handles, these addresses are never called. The reset has to drop the
    // procedures by storing null, without calling Close or Reset through them.
    g.CustomMidiOutProcs.GetNumDevs = reinterpret_cast<CustomMidiOutGetNumDevsProc>(uintptr_t{9});
    g.CustomMidiOutProcs.GetDevCapsA = reinterpret_cast<CustomMidiOutGetDevCapsAProc>(uintptr_t{9});
    g.CustomMidiOutProcs.Open = reinterpret_cast<CustomMidiOutOpenProc>(uintptr_t{9});
    g.CustomMidiOutProcs.Close = reinterpret_cast<CustomMidiOutCloseProc>(uintptr_t{9});
    g.CustomMidiOutProcs.Reset = reinterpret_cast<CustomMidiOutResetProc>(uintptr_t{9});
    g.CustomMidiOutProcs.ShortMsg = reinterpret_cast<CustomMidiOutShortMsgProc>(uintptr_t{9});
    g.CustomMidiOutProcs.GetVolume = reinterpret_cast<CustomMidiOutGetVolumeProc>(uintptr_t{9});
    g.CustomMidiOutProcs.SetVolume = reinterpret_cast<CustomMidiOutSetVolumeProc>(uintptr_t{9});
}

// Scribbling first is what gives the test its force: fields that are already at their load values
// would pass even if the reset did nothing. The single fields are compared through a table of
// names, the arrays in loops after it.
TEST(EngineStateTest, EveryFieldStartsAtItsValueAtLoad) {
    Scribble();
    timer::ResetEngineState();

    struct Field {
        const char* name;
        // Signed 64 bits hold the fields of all widths exactly, so one comparison serves for
        // -1000, 255 and 0x7fffffff alike. An unsigned 32-bit field is widened without a sign:
        // 0xFFFFFFFF would show as 4294967295, not as -1.
        int64_t value, atLoad;
    };
    // Turns a pointer into a number so that it fits the same table; null becomes 0.
    auto P = [](const void* p) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)); };
    // The values are copied when the table is built, so it has to come after the reset. Brace
    // initialization also refuses narrowing, so a field whose type does not fit int64_t, such as
    // an unsigned 64-bit one, would not compile here.
    const Field fields[] = {
        {"TimerRunning", g.TimerRunning, 0},
        {"TimerId", g.TimerId, 0},
        {"TimerPeriodMs", g.TimerPeriodMs, 0},
        {"TimerBeganPeriod", g.TimerBeganPeriod, 0},
        {"StartTick", g.StartTick, 0},
        {"ClockStepMs", g.ClockStepMs, 0},
        {"ExternalSync", g.ExternalSync, 0},
        {"ExternalClockMs", g.ExternalClockMs, 0},
        {"ExternalClockRunning", g.ExternalClockRunning, 0},
        {"ClockOffsetMs", g.ClockOffsetMs, 0},
        {"SongMs", g.SongMs, 0},
        {"TickRate", g.TickRate, 96},
        {"OriginTick", g.OriginTick, 0},
        {"OriginMs", g.OriginMs, 0},
        {"TickInProgress", g.TickInProgress.load(), 0},
        {"LastPeriodTick", g.LastPeriodTick, 0},
        {"AppWindow", P(g.AppWindow), 0},
        {"PlayBuffer", P(g.PlayBuffer), 0},
        {"RecordBuffer", P(g.RecordBuffer), 0},
        {"PlayFlags", g.PlayFlags, 0},
        {"PlayFlagsMask", g.PlayFlagsMask, 0},
        {"MeasureMs", g.MeasureMs, 0},
        {"BeatMs", g.BeatMs, 0},
        {"NextMeasureMs", g.NextMeasureMs, 0},
        {"NextBeatMs", g.NextBeatMs, 0},
        {"LastClickMs", g.LastClickMs, -1000},
        {"MetronomeOn", g.MetronomeOn, 0},
        {"CountInMeasures", g.CountInMeasures, 2},
        {"ClickPort", g.ClickPort, 0},
        {"ClickChannel", g.ClickChannel, 9},
        {"AccentNote", g.AccentNote, 42},
        {"AccentVelocity", g.AccentVelocity, 120},
        {"BeatNote", g.BeatNote, 42},
        {"BeatVelocity", g.BeatVelocity, 90},
        {"AccentOnMsg", g.AccentOnMsg, 0},
        {"BeatOnMsg", g.BeatOnMsg, 0},
        {"AccentOffMsg", g.AccentOffMsg, 0},
        {"BeatOffMsg", g.BeatOffMsg, 0},
        {"AccentSounding", g.AccentSounding, 0},
        {"BeatSounding", g.BeatSounding, 0},
        {"TicksPerWhole", g.TicksPerWhole, 96},
        {"WholeNoteUs", g.WholeNoteUs, 1000},
        {"TempoMultiplier", g.TempoMultiplier, 1},
        {"TempoRatioDen", g.TempoRatioDen, 1},
        {"TempoRatioNum", g.TempoRatioNum, 1},
        {"BeatsPerMeasure", g.BeatsPerMeasure, 4},
        {"BeatUnit", g.BeatUnit, 4},
        {"TicksPerMeasure", g.TicksPerMeasure, 96},
        {"TickRateLocked", g.TickRateLocked, 0},
        {"TempoOverride", g.TempoOverride, 0},
        {"SoundEnabled", g.SoundEnabled, 0},
        {"OutPortMask", g.OutPortMask, 1},
        {"OutPortCount", g.OutPortCount, 0},
        {"GlobalTranspose", g.GlobalTranspose, 0},
        {"ThruEnabled", g.ThruEnabled, 0},
        {"ThruPort", g.ThruPort, 255},
        {"ThruChannel", g.ThruChannel, 255},
        {"InPortCount", g.InPortCount, 0},
        {"Recording", g.Recording, 0},
        {"RecordStartMs", g.RecordStartMs, 0},
        {"RecordEndMs", g.RecordEndMs, 0x7fffffff},
        {"RecordWaitFirst", g.RecordWaitFirst, 1},
        {"RecordOffsetMs", g.RecordOffsetMs, 0},
        {"InputBaseMs", g.InputBaseMs, 0},
        {"EchoOutMask", g.EchoOutMask, 0},
        {"SavedEchoInMask", g.SavedEchoInMask, 0},
        {"SavedEchoOutMask", g.SavedEchoOutMask, 0},
        {"GetNumDevsProc", P(reinterpret_cast<const void*>(g.CustomMidiOutProcs.GetNumDevs.load())), 0},
        {"GetDevCapsAProc", P(reinterpret_cast<const void*>(g.CustomMidiOutProcs.GetDevCapsA.load())), 0},
        {"OpenProc", P(reinterpret_cast<const void*>(g.CustomMidiOutProcs.Open.load())), 0},
        {"CloseProc", P(reinterpret_cast<const void*>(g.CustomMidiOutProcs.Close.load())), 0},
        {"ResetProc", P(reinterpret_cast<const void*>(g.CustomMidiOutProcs.Reset.load())), 0},
        {"ShortMsgProc", P(reinterpret_cast<const void*>(g.CustomMidiOutProcs.ShortMsg.load())), 0},
        {"GetVolumeProc", P(reinterpret_cast<const void*>(g.CustomMidiOutProcs.GetVolume.load())), 0},
        {"SetVolumeProc", P(reinterpret_cast<const void*>(g.CustomMidiOutProcs.SetVolume.load())), 0},
    };
    // EXPECT rather than ASSERT, so that one run reports every field that is wrong. The name is
    // streamed because the expression itself reads the same for all rows.
    for (const Field& f : fields) EXPECT_EQ(f.atLoad, f.value) << f.name;

    // The tables, entry by entry.
    for (int i = 0; i < timer::kPortCount; ++i) {
        // Adds the port index to the message of any failure in this pass.
        SCOPED_TRACE(i);
        EXPECT_EQ(nullptr, g.OutPorts[i].handle.load());
        EXPECT_EQ(0u, g.OutPorts[i].senders[0].load());
        // The epoch goes back to 0 too; it does not carry on from the 3 stored before.
        EXPECT_EQ(0u, g.OutPorts[i].epoch.load());
        EXPECT_EQ(0u, g.PortVolumes[i].SavedVolume);
        EXPECT_EQ(0u, g.PortVolumes[i].LeftLevel);
        EXPECT_EQ(0u, g.PortVolumes[i].RightLevel);
        EXPECT_EQ(0, g.PortVolumes[i].VelocityPercent);
    }
    // Faults in the channel tables are counted and reported once, since a reset that missed a
    // whole table would otherwise fail for every channel.
    int dirty = 0;
    for (int i = 0; i < timer::kChannelCount; ++i) {
        // The || makes this 0 or 1, so a channel adds at most 1 for these three tables together,
        // and 1 more for each word of NoteBits that is not zero. The total tells that something
        // was left over, not which channel or table.
        dirty += g.ChannelTranspose[i] != 0 || g.ChannelFilter[i] != 0 || g.NoteCount[i] != 0;
        for (const auto& w : g.NoteBits[i]) dirty += w != 0;
    }
    EXPECT_EQ(0, dirty) << "per-channel entries not zero";
    for (const auto& h : g.InPorts) EXPECT_EQ(0u, h);
}

}  // namespace
