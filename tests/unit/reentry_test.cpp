// Exports called back from inside the engine's own callbacks.
//
// A host's custom send procedure runs inside a tick, inside a buffered
// command's effect, and on the input thread inside midiInputHandler; it may
// call any export from there.  Each export is called once from each of those
// places, every case in a test of its own (so in a process of its own under
// ctest) and under a watchdog.  None may hang or crash, nothing may be sent
// on a handle once closed, and the engine must play on afterwards: the event
// queued behind the one that called back still sounds when the call leaves
// playback running, and playback set up again sounds in every case.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/clock.h"
#include "engine/state.h"
#include "support/custom_devices.h"
#include "support/sim_fixture.h"
#include "support/watchdog.h"
#include "timer.h"
#include "timer_sim.h"

using testsupport::CustomDevices;

namespace {

constexpr uint32_t kPort1 = 0b10;   // custom device 0
constexpr uint32_t kPort2 = 0b100;  // custom device 1
constexpr uint32_t kNote60 = 0x01403C90;
constexpr uint32_t kNote62 = 0x01403E90;
constexpr uint32_t kNote64 = 0x01404090;
constexpr uint32_t kHostDevice = 1;  // the host's own handle: custom device 1
constexpr auto kLimit = std::chrono::seconds(3);

// Where the custom send procedure calls back from.
enum class Where {
    Device,   // a note played by the tick, while a take records
    Command,  // the reset command's system reset, sent inside the tick
    Input,    // an input message echoed on the input thread
};

struct Fixture;
using Call = void (*)(Fixture&);

// What playback does after the call: the queued note still sounds, or the
// call stops, empties or moves it (then only the new set-up must sound).
enum class After { Plays, Stops };

struct Case {
    const char* name;
    Call call;
    After after;
    // Extra checks once the callback has returned; may be null.
    void (*check)(Fixture&);
};

struct Fixture {
    HWND window;
    CircularBuffer* play = nullptr;
    CircularBuffer* record = nullptr;
    CircularBuffer* other = nullptr;
    CircularBuffer* extra = nullptr;  // allocated by a case
    MidiOutHandle* host = nullptr;    // opened by the host before the case
    MidiOutHandle* opened = nullptr;  // opened by a case
    EventRecord scratch{};
#if !defined(_WIN32)
    void* hostWindow = nullptr;
#endif
};

// The call to make from inside the procedure, once, on an engine thread.
std::atomic<Call> gPending{nullptr};
std::atomic<bool> gCalled{false};
Fixture* gFixture = nullptr;
thread_local bool tEngineThread = false;

MMRESULT TIMERAPI CallingBack(UINT_PTR handle, DWORD message) {
    const MMRESULT r = CustomDevices::ShortMsgProc(handle, message);
    if (tEngineThread) {
        if (const Call call = gPending.exchange(nullptr)) {
            call(*gFixture);
            gCalled = true;
        }
    }
    return r;
}

void Reregister() {
    CustomDevices::RegisterAll();
    RegisterCustomMidiOutShortMsgProc(CallingBack);
}

bool NoteOnReached(uint32_t device, uint32_t note) {
    for (uint32_t m : CustomDevices::Messages(device)) {
        if ((m & 0xF0) == 0x90 && ((m >> 8) & 0x7F) == note && ((m >> 16) & 0x7F) != 0) return true;
    }
    return false;
}

void PutNote(CircularBuffer* b, int32_t tick, uint32_t word) {
    const EventRecord e{tick, word, 0, 0, 0};
    PutEvent(b, &e);
}

void Start(Fixture& f, UINT flags = 0) {
    StartTimer(1, 0, 0, 0, 0, f.window, f.play, flags, kPort1);
}

void NoTimer(Fixture&) {
    EXPECT_EQ(TimerSimActiveTimers(), 0u);
    EXPECT_EQ(timer::g.TimerRunning, 0u);
}
void NoInput(Fixture&) {
    EXPECT_EQ(TimerSimInputIsOpen(0), 0);
}
void NoTake(Fixture&) {
    EXPECT_EQ(timer::g.Recording, 0u);
}
void NoEcho(Fixture&) {
    EXPECT_EQ(timer::g.EchoOutMask, 0u);
    if (!timer::g.Recording) {
        EXPECT_EQ(TimerSimInputIsOpen(0), 0);
    }
}
void PortClosed(Fixture&) {
    EXPECT_EQ(CustomDevices::OpenCount(0), 0u);
}
void AllStopped(Fixture& f) {
    NoTimer(f);
    NoInput(f);
    PortClosed(f);
}

const Case kCases[] = {
    // Start-up and shut-down.
    {"InitializeDll", [](Fixture& f) { InitializeDll(f.window); }, After::Stops, PortClosed},
    {"BeforeFreeDll", [](Fixture&) { BeforeFreeDll(); }, After::Stops, AllStopped},
    // Buffers.
    {"AllocCircularBuffer", [](Fixture& f) { f.extra = AllocCircularBuffer(16); }, After::Plays,
     [](Fixture& f) { EXPECT_NE(f.extra, nullptr); }},
    {"FreeCircularBuffer_unrelated",
     [](Fixture& f) {
         EXPECT_EQ(FreeCircularBuffer(f.other), 0u);
         f.other = nullptr;
     },
     After::Plays, nullptr},
    {"FreeCircularBuffer_record",
     [](Fixture& f) {
         EXPECT_EQ(FreeCircularBuffer(f.record), 0u);
         f.record = nullptr;
     },
     After::Plays, [](Fixture&) { EXPECT_EQ(timer::g.RecordBuffer.atomic().load(), nullptr); }},
    {"FreeCircularBuffer_play",
     [](Fixture& f) {
         EXPECT_EQ(FreeCircularBuffer(f.play), 0u);
         f.play = nullptr;
     },
     After::Stops, [](Fixture&) { EXPECT_EQ(timer::g.PlayBuffer.atomic().load(), nullptr); }},
    {"ClearCircularBuffer_play", [](Fixture& f) { ClearCircularBuffer(f.play); }, After::Stops, nullptr},
    {"ClearCircularBuffer_record", [](Fixture& f) { ClearCircularBuffer(f.record); }, After::Plays, nullptr},
    {"IsBufFull", [](Fixture& f) { IsBufFull(f.play); }, After::Plays, nullptr},
    {"IsBufEmpty", [](Fixture& f) { IsBufEmpty(f.play); }, After::Plays, nullptr},
    {"PutEvent", [](Fixture& f) { PutNote(f.play, 50, kNote60); }, After::Plays, nullptr},
    {"GetEvent_play", [](Fixture& f) { GetEvent(f.play, &f.scratch); }, After::Stops, nullptr},
    {"GetEvent_record", [](Fixture& f) { GetEvent(f.record, &f.scratch); }, After::Plays, nullptr},
    {"GetNextTime", [](Fixture& f) { GetNextTime(f.play, &f.scratch); }, After::Plays, nullptr},
    {"GetLastPutTime", [](Fixture& f) { GetLastPutTime(f.play); }, After::Plays, nullptr},
    {"GetLastPutEvent", [](Fixture& f) { GetLastPutEvent(f.play, &f.scratch); }, After::Plays, nullptr},
    {"ChangeDir", [](Fixture& f) { ChangeDir(f.play); }, After::Stops, nullptr},
    {"CBufGetDir", [](Fixture& f) { CBufGetDir(f.play); }, After::Plays, nullptr},
    {"CBufSetDir", [](Fixture& f) { CBufSetDir(f.play, 1); }, After::Plays, nullptr},
    // Flow control.
    {"IsPending_WM_PERIOD", [](Fixture& f) { IsPending_WM_PERIOD(f.play); }, After::Plays, nullptr},
    {"IsPending_WM_TAKENEVENT", [](Fixture& f) { IsPending_WM_TAKENEVENT(f.play); }, After::Plays, nullptr},
    {"IsPending_WM_INPUTEVENT", [](Fixture& f) { IsPending_WM_INPUTEVENT(f.record); }, After::Plays, nullptr},
    {"SetPending_WM_PERIOD", [](Fixture& f) { SetPending_WM_PERIOD(f.play, 0); }, After::Plays, nullptr},
    {"SetPending_WM_TAKENEVENT", [](Fixture& f) { SetPending_WM_TAKENEVENT(f.play, 0); }, After::Plays,
     nullptr},
    {"SetPending_WM_INPUTEVENT", [](Fixture& f) { SetPending_WM_INPUTEVENT(f.record, 0); }, After::Plays,
     nullptr},
    // The device layer, on the host's own handle.
    {"MidiOutGetNumDevs", [](Fixture&) { EXPECT_GE(MidiOutGetNumDevs(), 2u); }, After::Plays, nullptr},
    {"MidiOutGetDevCapsA",
     [](Fixture&) {
         MIDIOUTCAPSA caps{};
         EXPECT_EQ(MidiOutGetDevCapsA(0, &caps, sizeof caps), 0u);
     },
     After::Plays, nullptr},
    {"MidiOutOpen", [](Fixture& f) { EXPECT_EQ(MidiOutOpen(&f.opened, kHostDevice, 0, 0, 0), 0u); },
     After::Plays, nullptr},
    {"MidiOutClose",
     [](Fixture& f) {
         EXPECT_EQ(MidiOutClose(f.host), 0u);
         f.host = nullptr;
     },
     After::Plays, nullptr},
    {"MidiOutReset", [](Fixture& f) { EXPECT_EQ(MidiOutReset(f.host), 0u); }, After::Plays, nullptr},
    {"MidiOutShortMsg", [](Fixture& f) { EXPECT_EQ(MidiOutShortMsg(f.host, 0x403C90), 0u); }, After::Plays,
     nullptr},
    {"MidiOutGetVolume",
     [](Fixture& f) {
         DWORD v = 0;
         EXPECT_EQ(MidiOutGetVolume(f.host, &v), 0u);
     },
     After::Plays, nullptr},
    {"MidiOutSetVolume", [](Fixture& f) { EXPECT_EQ(MidiOutSetVolume(f.host, 0xFFFFFFFFu), 0u); },
     After::Plays, nullptr},
    {"MidiOutShortMsg_stale",
     [](Fixture&) { MidiOutShortMsg(reinterpret_cast<MidiOutHandle*>(uintptr_t{0x1230}), 0x90); },
     After::Plays, nullptr},
    // Registration: all eight again, the calling one included.
    {"RegisterCustomMidiOutProcs", [](Fixture&) { Reregister(); }, After::Plays, nullptr},
    {"RegisterCustomMidiOutShortMsgProc_null",
     [](Fixture&) {
         RegisterCustomMidiOutShortMsgProc(nullptr);
         RegisterCustomMidiOutShortMsgProc(CallingBack);
     },
     After::Plays, nullptr},
    // Ports and notes.
    {"EnableSound_same", [](Fixture&) { EnableSound(kPort1); }, After::Plays, nullptr},
    {"EnableSound_more", [](Fixture&) { EnableSound(kPort1 | kPort2); }, After::Plays, nullptr},
    {"EnableSound_none", [](Fixture&) { EnableSound(0); }, After::Plays, nullptr},
    {"DisableSound", [](Fixture&) { DisableSound(); }, After::Stops, PortClosed},
    {"AllNotesOff", [](Fixture&) { AllNotesOff(); }, After::Plays, nullptr},
    {"StartNote", [](Fixture&) { StartNote(0, 70, 100, kPort1); }, After::Plays, nullptr},
    {"StopNote", [](Fixture&) { StopNote(0, 60, 0); }, After::Plays, nullptr},
    // Playback.
    {"StartTimer", [](Fixture& f) { Start(f); }, After::Plays, nullptr},
    {"SetTimerData", [](Fixture& f) { SetTimerData(1, 0, 0, 0, 0, f.window, f.play, 0, kPort1); },
     After::Plays, nullptr},
    {"StopTimer", [](Fixture&) { StopTimer(); }, After::Stops, NoTimer},
    {"GoToTime", [](Fixture& f) { GoToTime(0, f.window, f.play, 0); }, After::Stops, nullptr},
    {"MidiMessage_channel", [](Fixture&) { MidiMessage(0x01403C91, 0); }, After::Plays, nullptr},
    {"MidiMessage_tempo", [](Fixture&) { MidiMessage(TIMER_COMMAND(TIMER_CMD_TEMPO, 500), 0); }, After::Stops,
     nullptr},
    {"MidiMessage_reset", [](Fixture&) { MidiMessage(TIMER_COMMAND(TIMER_CMD_RESET_OUTPUT, 0), 0); },
     After::Plays, nullptr},
    {"MidiMessage_disable_port", [](Fixture&) { MidiMessage(TIMER_COMMAND(TIMER_CMD_DISABLE_OUTPUT, 0), 0); },
     After::Stops, PortClosed},
    {"MidiMessage_enable_port",
     [](Fixture&) { MidiMessage(TIMER_COMMAND(TIMER_CMD_ENABLE_OUTPUT, 0), kPort1 | kPort2); }, After::Plays,
     nullptr},
    {"MidiMessage_reopen_port",
     [](Fixture&) { MidiMessage(TIMER_COMMAND(TIMER_CMD_REOPEN_OUTPUT, 0), kPort1); }, After::Plays, nullptr},
    {"MidiMessage_inject", [](Fixture&) { MidiMessage(TIMER_COMMAND(TIMER_CMD_INJECT_INPUT, 0x403C90), 0); },
     After::Plays, nullptr},
    // Recording and echo.
    {"StartRecord", [](Fixture& f) { StartRecord(1, f.window, f.play, f.record, 0, -1, 0, 0b1); },
     After::Stops, nullptr},
    {"StopRecord", [](Fixture&) { StopRecord(); }, After::Plays, NoTake},
    {"StartEcho", [](Fixture&) { StartEcho(0b10, kPort2); }, After::Plays, nullptr},
    {"StopEcho", [](Fixture&) { StopEcho(); }, After::Stops, NoEcho},
    // The system's callbacks, entered again.
    {"TimerProc", [](Fixture&) { TimerProc(1, 0, 0x7fffffff, 0, 0); }, After::Plays, nullptr},
    {"midiInputHandler", [](Fixture&) { midiInputHandler(nullptr, MIM_DATA, 0, 0x403C90, 0); }, After::Plays,
     nullptr},
    {"midiInputEchoHandler", [](Fixture&) { midiInputEchoHandler(nullptr, MIM_DATA, 0, 0x403C90, 0); },
     After::Plays, nullptr},
#if !defined(_WIN32)
    {"MidiInGetNumDevs", [](Fixture&) { EXPECT_EQ(MidiInGetNumDevs(), 1u); }, After::Plays, nullptr},
    {"MidiInGetDevCapsA",
     [](Fixture&) {
         MIDIINCAPSA caps{};
         EXPECT_EQ(MidiInGetDevCapsA(0, &caps, sizeof caps), 0u);
     },
     After::Plays, nullptr},
    {"HostWindow_create_destroy", [](Fixture&) { DestroyHostWindow(CreateHostWindow()); }, After::Plays,
     nullptr},
    {"HostWindow_read",
     [](Fixture& f) {
         HostMessage m;
         GetHostMessage(f.hostWindow, &m, 0);
         PeekHostMessage(f.hostWindow, &m, 0, 0, 0);
         HostWindowFd(f.hostWindow);
     },
     After::Plays, nullptr},
    {"HostWindow_destroy_foreign",
     [](Fixture& f) {
         DestroyHostWindow(f.hostWindow);
         f.hostWindow = nullptr;
     },
     After::Plays, nullptr},
#endif
};

struct Param {
    Where where;
    size_t index;
};

const char* WhereName(Where w) {
    switch (w) {
        case Where::Device:
            return "Device";
        case Where::Command:
            return "Command";
        case Where::Input:
            return "Input";
    }
    return "?";
}

void PrintTo(const Param& p, std::ostream* os) {
    *os << WhereName(p.where) << " / " << kCases[p.index].name;
}

std::vector<Param> AllParams() {
    std::vector<Param> out;
    for (Where w : {Where::Device, Where::Command, Where::Input}) {
        for (size_t i = 0; i < std::size(kCases); ++i) out.push_back({w, i});
    }
    return out;
}

// On a thread of its own, as the system's timer and input threads are.
template <class F>
void OnEngineThread(F f) {
    std::thread t([&] {
        tEngineThread = true;
        f();
    });
    t.join();
}

class ReentryTest : public SimTest, public ::testing::WithParamInterface<Param> {
protected:
    void SetUp() override {
        SimTest::SetUp();
        TimerSimSetCloseWaitsForCallback(1);
        TimerSimAddInputDevice("keys");
        CustomDevices::Install(2);
        RegisterCustomMidiOutShortMsgProc(CallingBack);
        f_.window = Window();
        InitializeDll(f_.window);
        f_.play = AllocCircularBuffer(64);
        f_.record = AllocCircularBuffer(64);
        f_.other = AllocCircularBuffer(8);
        ASSERT_NE(f_.play, nullptr);
        ASSERT_EQ(MidiOutOpen(&f_.host, kHostDevice, 0, 0, 0), 0u);
#if !defined(_WIN32)
        f_.hostWindow = CreateHostWindow();
#endif
        gFixture = &f_;
        gPending = nullptr;
        gCalled = false;
    }
    void TearDown() override {
        gPending = nullptr;
        BeforeFreeDll();
        for (CircularBuffer* b : {f_.play, f_.record, f_.other, f_.extra}) {
            if (b) FreeCircularBuffer(b);
        }
        if (f_.host) MidiOutClose(f_.host);
        if (f_.opened) MidiOutClose(f_.opened);
#if !defined(_WIN32)
        if (f_.hostWindow) DestroyHostWindow(f_.hostWindow);
#endif
        CustomDevices::UnregisterAll();
        SimTest::TearDown();
    }

    // Sets up the place the call comes from and lets it happen.
    void CallBackFrom(Where where, Call call) {
        PutNote(f_.play, 0, where == Where::Command ? TIMER_COMMAND(TIMER_CMD_RESET_OUTPUT, 0) : kNote60);
        PutNote(f_.play, 2, kNote62);  // about 21 ms later
        if (where == Where::Input) {
            // Echoed to port 1 on the input thread; the clock stands still.
            StartRecord(1, f_.window, f_.play, f_.record, 0, -1, 0, 0b1);
            StartEcho(0b10, kPort1);
            ASSERT_EQ(TimerSimInputIsOpen(0), 1);
        } else if (where == Where::Device) {
            // Played while a take records, so that the stops have all of
            // clock, take and ports to stop.
            SetTimerData(1, 0, 0, 0, 0, f_.window, f_.play, 0, kPort1);
            StartRecord(1, f_.window, f_.play, f_.record, 0, -1, 0, 0b1);
            ASSERT_EQ(TimerSimInputIsOpen(0), 1);
        } else {
            Start(f_);
        }
        gPending = call;
        OnEngineThread([where] {
            if (where == Where::Input) {
                TimerSimInputDeliver(0, MIM_DATA, 0x403C90, TimerSimNow());
            } else {
                TimerSimAdvance(2);
            }
        });
        EXPECT_TRUE(gCalled.load()) << "the procedure was not called back from there";
    }

    Fixture f_;
};

TEST_P(ReentryTest, ExportFromInsideACallback) {
    const Param p = GetParam();
    const Case& c = kCases[p.index];
    testsupport::Watchdog dog(c.name, kLimit);

    CallBackFrom(p.where, c.call);
    if (c.check) c.check(f_);
    EXPECT_EQ(CustomDevices::Violations(), 0u) << "sent on a closed handle";

    // Playback goes on: the note queued behind the one that called back.
    OnEngineThread([] { TimerSimAdvance(40); });
    if (c.after == After::Plays) {
        EXPECT_TRUE(NoteOnReached(0, 0x3E)) << "the next note did not sound";
    }

    // And playback set up again sounds, whatever the call did.
    StopRecord();
    StopEcho();
    Reregister();
    if (!f_.play) f_.play = AllocCircularBuffer(64);
    ClearCircularBuffer(f_.play);
    PutNote(f_.play, 0, kNote64);
    Start(f_);
    OnEngineThread([] { TimerSimAdvance(5); });
    EXPECT_TRUE(NoteOnReached(0, 0x40)) << "playback set up again did not sound";
    EXPECT_EQ(CustomDevices::Violations(), 0u) << "sent on a closed handle";
}

INSTANTIATE_TEST_SUITE_P(AllExports, ReentryTest, ::testing::ValuesIn(AllParams()),
                         [](const ::testing::TestParamInfo<Param>& info) {
                             return std::string(WhereName(info.param.where)) + "_" +
                                    kCases[info.param.index].name;
                         });

// The free of one buffer waits for that buffer's users only.  A custom
// procedure inside a tick waits for the host's thread, which meanwhile
// frees a buffer the tick does not use: neither waits for the other.
std::atomic<bool> gInside, gFreed;

// Waits inside the tick's first send until the host has freed its buffer.
MMRESULT TIMERAPI WaitingForTheHost(UINT_PTR handle, DWORD message) {
    const MMRESULT r = CustomDevices::ShortMsgProc(handle, message);
    if (tEngineThread && !gInside.exchange(true)) {
        while (!gFreed) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return r;
}

class ReentryCrossThread : public SimTest {};

// Waits inside the tick's first send on port 1 until the host's close of
// that port has emptied the slot, then shuts the library down itself.
MMRESULT TIMERAPI ClosingBehindTheHost(UINT_PTR handle, DWORD message) {
    const MMRESULT r = CustomDevices::ShortMsgProc(handle, message);
    if (tEngineThread && !gInside.exchange(true)) {
        while (timer::g.OutPorts[1].handle.load() != nullptr) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        BeforeFreeDll();
    }
    return r;
}

// The host closes a port while a send on it is in flight, and the send's
// procedure closes every port: the host waits for the send, the send finds
// that port already being closed and does not wait for the host.
TEST_F(ReentryCrossThread, CloseOnTheHostWhileTheSendClosesTheSamePort) {
    CustomDevices::Install(1);
    gInside = false;
    RegisterCustomMidiOutShortMsgProc(ClosingBehindTheHost);
    InitializeDll(Window());
    CircularBuffer* play = AllocCircularBuffer(16);
    PutNote(play, 0, kNote60);
    StartTimer(1, 0, 0, 0, 0, Window(), play, 0, kPort1);
    {
        testsupport::Watchdog dog("close on the host and in the send", kLimit);
        std::thread tick([] {
            tEngineThread = true;
            TimerSimAdvance(5);
        });
        while (!gInside) std::this_thread::sleep_for(std::chrono::microseconds(50));
        DisableSound();
        tick.join();
    }
    EXPECT_EQ(CustomDevices::OpenCount(0), 0u);
    EXPECT_EQ(CustomDevices::CallsOf(testsupport::CustomOp::Close).size(), 1u);
    EXPECT_EQ(CustomDevices::Violations(), 0u);
    BeforeFreeDll();
    FreeCircularBuffer(play);
    CustomDevices::UnregisterAll();
}

TEST_F(ReentryCrossThread, FreeOnTheHostWhileATickWaitsForTheHost) {
    struct Cross {
        const char* name;
        bool record;  // free the record buffer (unused by the tick) or an unrelated one
    };
    for (const Cross c : {Cross{"unrelated buffer", false}, Cross{"record buffer", true}}) {
        SCOPED_TRACE(c.name);
        TimerSimInstall();
        CustomDevices::Install(1);
        gInside = false;
        gFreed = false;
        RegisterCustomMidiOutShortMsgProc(WaitingForTheHost);
        InitializeDll(Window());
        CircularBuffer* play = AllocCircularBuffer(16);
        CircularBuffer* rec = AllocCircularBuffer(16);
        CircularBuffer* other = AllocCircularBuffer(16);
        CircularBuffer* victim = c.record ? rec : other;
        timer::g.RecordBuffer = rec;
        PutNote(play, 0, kNote60);
        PutNote(play, 1, kNote62);
        StartTimer(1, 0, 0, 0, 0, Window(), play, 0, kPort1);
        {
            testsupport::Watchdog dog(c.name, kLimit);
            std::thread tick([] {
                tEngineThread = true;
                TimerSimAdvance(20);
            });
            while (!gInside) std::this_thread::sleep_for(std::chrono::microseconds(50));
            EXPECT_EQ(FreeCircularBuffer(victim), 0u);
            gFreed = true;
            tick.join();
        }
        EXPECT_TRUE(NoteOnReached(0, 0x3E));
        EXPECT_EQ(CustomDevices::Violations(), 0u);
        BeforeFreeDll();
        FreeCircularBuffer(play);
        FreeCircularBuffer(c.record ? other : rec);
        CustomDevices::UnregisterAll();
    }
}

// ---- Two callbacks at once --------------------------------------------
//
// A callback on one engine thread calls a close, a free or a stop while a
// callback on another thread is inside a send and calls one too: the tick's
// note on port 1, the input thread's echo on port 2, a host thread's own
// send on custom device 2.  Both callbacks are inside their sends before
// either calls (each thread is driven by the test, so both arrive), and
// neither may wait for the other.

enum class Role { Tick, Input, Host };
constexpr Role kRoles[] = {Role::Tick, Role::Input, Role::Host};

const char* RoleName(Role r) {
    switch (r) {
        case Role::Tick:
            return "Tick";
        case Role::Input:
            return "Input";
        case Role::Host:
            return "Host";
    }
    return "?";
}

struct Pair2 {
    std::atomic<CircularBuffer*> play{nullptr};
    std::atomic<CircularBuffer*> record{nullptr};
    HWND window = nullptr;
    int32_t locateTick = 0;
};
Pair2* gPair = nullptr;

struct Action {
    const char* name;
    void (*call)(Pair2&);
    // After both threads have returned, when both called this action.
    void (*check)(Pair2&);
};

// A buffer is freed once, by whichever callback comes first.
void FreeOnce(std::atomic<CircularBuffer*>& b) {
    if (CircularBuffer* p = b.exchange(nullptr)) {
        EXPECT_EQ(FreeCircularBuffer(p), 0u);
    }
}

const Action kActions[] = {
    {"DisableSound", [](Pair2&) { DisableSound(); },
     [](Pair2&) {
         EXPECT_EQ(CustomDevices::OpenCount(0), 0u);
         EXPECT_EQ(timer::g.OutPorts[1].handle.load(), nullptr);
     }},
    {"PortCommand", [](Pair2&) { MidiMessage(TIMER_COMMAND(TIMER_CMD_DISABLE_OUTPUT, 0), 0); },
     [](Pair2&) { EXPECT_EQ(CustomDevices::OpenCount(0), 0u); }},
    {"FreePlay", [](Pair2& p) { FreeOnce(p.play); },
     [](Pair2&) { EXPECT_EQ(timer::g.PlayBuffer.atomic().load(), nullptr); }},
    {"FreeRecord", [](Pair2& p) { FreeOnce(p.record); },
     [](Pair2&) { EXPECT_EQ(timer::g.RecordBuffer.atomic().load(), nullptr); }},
    {"StopTimer", [](Pair2&) { StopTimer(); },
     [](Pair2&) {
         EXPECT_EQ(timer::g.TimerRunning, 0u);
         EXPECT_EQ(TimerSimActiveTimers(), 0u);
     }},
    {"StopRecord", [](Pair2&) { StopRecord(); }, [](Pair2&) { EXPECT_EQ(timer::g.Recording, 0u); }},
    {"StopEcho", [](Pair2&) { StopEcho(); }, [](Pair2&) { EXPECT_EQ(timer::g.EchoOutMask, 0u); }},
    {"BeforeFreeDll", [](Pair2&) { BeforeFreeDll(); },
     [](Pair2&) {
         EXPECT_EQ(TimerSimActiveTimers(), 0u);
         EXPECT_EQ(CustomDevices::OpenCount(0), 0u);
         EXPECT_EQ(CustomDevices::OpenCount(1), 0u);
     }},
    // A locate is never lost: from inside a tick it runs as the tick ends.
    // Its jump takes everything queued, so the later note sounds at once.
    // (The song time itself is tied to the input again by the take's next
    // message, so it is no witness here.)
    {"GoToTime", [](Pair2& p) { GoToTime(p.locateTick, p.window, p.play.load(), 0); },
     [](Pair2&) {
         EXPECT_EQ(timer::g.PendingJump.load(), 0u) << "a locate was left undone";
         EXPECT_TRUE(NoteOnReached(0, 0x3E)) << "the jump did not run";
     }},
};

std::atomic<int> gArrived{0};
std::atomic<int> gActed{0};
std::atomic<const Action*> gActionOf[3];
thread_local Role tRole = Role::Host;
thread_local bool tArmed = false;

std::atomic<int> gParked{0};
std::atomic<bool> gUnpark{false};
thread_local bool tParks = false;

MMRESULT TIMERAPI MeetingThenCalling(UINT_PTR handle, DWORD message) {
    const MMRESULT r = CustomDevices::ShortMsgProc(handle, message);
    if (tParks) {
        // A host thread that stays inside its send, holding its mark.
        gParked.fetch_add(1);
        // A millisecond's nap: a hundred parked threads polling faster
        // would crowd out the threads under test on a small machine.
        while (!gUnpark.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else if (tArmed) {
        tArmed = false;
        gArrived.fetch_add(1);
        while (gArrived.load() < 2) std::this_thread::yield();
        if (const Action* a = gActionOf[static_cast<int>(tRole)].load()) a->call(*gPair);
        gActed.fetch_add(1);
    }
    return r;
}

struct PairParam {
    Role first, second;
    size_t firstAction, secondAction;
};

void PrintTo(const PairParam& p, std::ostream* os) {
    *os << RoleName(p.first) << ":" << kActions[p.firstAction].name << " / " << RoleName(p.second) << ":"
        << kActions[p.secondAction].name;
}

std::vector<PairParam> AllPairs() {
    std::vector<PairParam> out;
    const std::pair<Role, Role> pairs[] = {
        {Role::Tick, Role::Input}, {Role::Tick, Role::Host}, {Role::Input, Role::Host}};
    for (const auto& [a, b] : pairs) {
        for (size_t i = 0; i < std::size(kActions); ++i) {
            for (size_t j = 0; j < std::size(kActions); ++j) out.push_back({a, b, i, j});
        }
    }
    return out;
}

constexpr uint32_t kPort3 = 0b1000;  // custom device 2: the host's own sends

class CallbackThreads : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        TimerSimSetCloseWaitsForCallback(1);
        TimerSimAddInputDevice("keys");
        CustomDevices::Install(3);
        RegisterCustomMidiOutShortMsgProc(MeetingThenCalling);
        p_.window = Window();
        InitializeDll(p_.window);
        p_.play = AllocCircularBuffer(64);
        p_.record = AllocCircularBuffer(64);
        ASSERT_NE(p_.play.load(), nullptr);
        ASSERT_EQ(MidiOutOpen(&host_, 2, 0, 0, 0), 0u);
        p_.locateTick = 960;
        gPair = &p_;
        gArrived = 0;
        gActed = 0;
        gParked = 0;
        gUnpark = false;
        for (auto& a : gActionOf) a = nullptr;
    }
    void TearDown() override {
        for (auto& a : gActionOf) a = nullptr;
        BeforeFreeDll();
        FreeOnce(p_.play);
        FreeOnce(p_.record);
        if (host_) MidiOutClose(host_);
        for (uint32_t d = 0; d < 3; ++d) EXPECT_EQ(CustomDevices::OpenCount(d), 0u) << "device " << d;
        EXPECT_EQ(CustomDevices::Violations(), 0u) << "a closed handle used or closed again";
        CustomDevices::UnregisterAll();
        SimTest::TearDown();
    }

    // The tick plays port 1 while a take records and echoes to port 2.
    void Arm(uint32_t ports = kPort1) {
        PutNote(p_.play, 0, kNote60);
        PutNote(p_.play, 2, kNote62);
        SetTimerData(1, 0, 0, 0, 0, p_.window, p_.play, 0, ports);
        StartRecord(1, p_.window, p_.play, p_.record, 0, -1, 0, 0b1);
        StartEcho(0b10, kPort2);
        ASSERT_EQ(TimerSimInputIsOpen(0), 1);
        ASSERT_EQ(timer::g.TimerRunning, 1u);
    }

    std::thread Drive(Role r) {
        return std::thread([this, r] {
            tRole = r;
            tArmed = true;
            switch (r) {
                case Role::Tick:
                    TimerSimAdvance(2);
                    break;
                case Role::Input:
                    TimerSimInputDeliver(0, MIM_DATA, 0x403C90, TimerSimNow());
                    break;
                case Role::Host:
                    MidiOutShortMsg(host_, 0x403C90);
                    break;
            }
        });
    }

    Pair2 p_;
    MidiOutHandle* host_ = nullptr;
};

class TwoCallbacks : public CallbackThreads, public ::testing::WithParamInterface<PairParam> {};

TEST_P(TwoCallbacks, NeitherWaitsForTheOther) {
    const PairParam p = GetParam();
    const Action& a = kActions[p.firstAction];
    const Action& b = kActions[p.secondAction];
    Arm();
    gActionOf[static_cast<int>(p.first)] = &a;
    gActionOf[static_cast<int>(p.second)] = &b;
    {
        testsupport::Watchdog dog("two callbacks at once", kLimit);
        std::thread one = Drive(p.first);
        std::thread two = Drive(p.second);
        one.join();
        two.join();
    }
    ASSERT_EQ(gActed.load(), 2) << "a callback was not reached";
    if (p.firstAction == p.secondAction && a.check) a.check(p_);
    EXPECT_EQ(CustomDevices::Violations(), 0u) << "sent on a closed handle";

    // And playback set up again sounds.
    {
        testsupport::Watchdog dog("playback set up again", kLimit);
        for (auto& act : gActionOf) act = nullptr;
        StopRecord();
        StopEcho();
        if (!p_.play.load()) p_.play = AllocCircularBuffer(64);
        ClearCircularBuffer(p_.play);
        PutNote(p_.play, 0, kNote64);
        StartTimer(1, 0, 0, 0, 0, p_.window, p_.play, 0, kPort1);
        OnEngineThread([] { TimerSimAdvance(5); });
    }
    EXPECT_TRUE(NoteOnReached(0, 0x40)) << "playback set up again did not sound";
}

INSTANTIATE_TEST_SUITE_P(EveryPair, TwoCallbacks, ::testing::ValuesIn(AllPairs()),
                         [](const ::testing::TestParamInfo<PairParam>& info) {
                             const PairParam& p = info.param;
                             return std::string(RoleName(p.first)) + "_" + kActions[p.firstAction].name +
                                    "_" + RoleName(p.second) + "_" + kActions[p.secondAction].name;
                         });

// A full table of thread marks: host threads parked inside their sends on
// port 3 hold every entry, so the tick finds none.  A thread without a mark
// cannot tell its own sends from others', so its close, free or stop must
// take the path that never waits; the parked sends close port 3 as they
// leave.
struct Crowd {
    int threads;
    size_t action;
};

class FullMarkTable : public CallbackThreads, public ::testing::WithParamInterface<Crowd> {};

TEST_P(FullMarkTable, TheTickWithoutAMarkDoesNotWaitForItself) {
    const Crowd c = GetParam();
    const Action& a = kActions[c.action];
    Arm(kPort1 | kPort3);
    std::vector<std::thread> parked;
    {
        // Starting a hundred threads may take seconds on a loaded machine:
        // only a thread that never parks is a hang.
        testsupport::Watchdog dog("parking host threads", kLimit);
        for (int i = 0; i < c.threads; ++i) {
            parked.emplace_back([] {
                tParks = true;
                MidiMessage(0x03403C90, 0);  // a send through port 3
            });
            dog.Progress();
        }
        for (int seen = 0; seen < c.threads;) {
            const int now = gParked.load();
            if (now != seen) dog.Progress();
            seen = now;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    gActionOf[static_cast<int>(Role::Tick)] = &a;
    gArrived = 1;  // the tick meets no one
    {
        testsupport::Watchdog dog(a.name, kLimit);
        Drive(Role::Tick).join();
    }
    gUnpark = true;
    for (std::thread& t : parked) t.join();
    ASSERT_EQ(gActed.load(), 1);
    if (a.check) a.check(p_);
    EXPECT_EQ(CustomDevices::Violations(), 0u);
}

std::vector<Crowd> AllCrowds() {
    std::vector<Crowd> out;
    for (int threads : {63, 100}) {
        for (const char* name : {"DisableSound", "PortCommand", "FreePlay", "StopTimer", "BeforeFreeDll"}) {
            for (size_t i = 0; i < std::size(kActions); ++i) {
                if (std::string(kActions[i].name) == name) out.push_back({threads, i});
            }
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Crowds, FullMarkTable, ::testing::ValuesIn(AllCrowds()),
                         [](const ::testing::TestParamInfo<Crowd>& info) {
                             return std::to_string(info.param.threads) + "_threads_" +
                                    kActions[info.param.action].name;
                         });

// One callback's effects, each on a path that used to go wrong.
class CallbackEffects : public CallbackThreads {};

// A take stopped by the thru device's procedure does not record the
// message that was passed through.
TEST_F(CallbackEffects, StopRecordInsideTheThruSendRecordsNothingMore) {
    SetTimerData(1, 0, 0, 0, 0, p_.window, p_.play, TIMER_FLAG_THRU, kPort1);
    ASSERT_EQ(StartRecord(1, p_.window, p_.play, p_.record, 0, -1, 0, 0b1), 1u);
    const Action stop{"StopRecord", [](Pair2&) { StopRecord(); }, nullptr};
    gActionOf[static_cast<int>(Role::Input)] = &stop;
    gArrived = 1;
    {
        testsupport::Watchdog dog("thru send stops the take", kLimit);
        Drive(Role::Input).join();
    }
    ASSERT_EQ(gActed.load(), 1) << "the thru send was not reached";
    EXPECT_EQ(timer::g.Recording, 0u);
    EXPECT_EQ(IsBufEmpty(p_.record), 1u) << "the message was recorded after StopRecord";
    EXPECT_TRUE(Messages(WM_INPUTEVENT).empty());
}

// A locate from the host's thread meets a tick in progress on the timer
// thread: it runs as soon as that tick ends, and then the host returns.
std::atomic<bool> gHoldTick{false};
MMRESULT TIMERAPI HoldingTheTick(UINT_PTR handle, DWORD message) {
    const MMRESULT r = CustomDevices::ShortMsgProc(handle, message);
    if (tArmed && gHoldTick.exchange(false)) {
        tArmed = false;
        // Until the host's locate has met this tick and been left for it.
        while (timer::g.PendingJump.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return r;
}

TEST_F(CallbackEffects, ALocateThatMeetsARunningTickIsNotLost) {
    struct Locate {
        const char* name;
        void (*call)(Pair2&);
    };
    const Locate locates[] = {
        {"GoToTime", [](Pair2& p) { GoToTime(p.locateTick, p.window, p.play.load(), 0); }},
        {"TimerProc_0",
         [](Pair2& p) { TimerProc(0, 0, static_cast<DWORD_PTR>(timer::TickToMs(p.locateTick)), 0, 0); }},
    };
    RegisterCustomMidiOutShortMsgProc(HoldingTheTick);
    for (const Locate& l : locates) {
        SCOPED_TRACE(l.name);
        ClearCircularBuffer(p_.play);
        PutNote(p_.play, 0, kNote60);
        StartTimer(1, 0, 0, 0, 0, p_.window, p_.play, 0, kPort1);
        gHoldTick = true;
        testsupport::Watchdog dog(l.name, kLimit);
        std::thread tick = Drive(Role::Tick);
        while (gHoldTick.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
        // The tick is inside its send now.
        l.call(p_);
        EXPECT_EQ(timer::g.PendingJump.load(), 0u) << "returned before the locate ran";
        // The timer thread may have run one more tick since.
        const int32_t at = timer::TickToMs(p_.locateTick);
        EXPECT_GE(timer::g.SongMs, at);
        EXPECT_LE(timer::g.SongMs, at + 2);
        tick.join();
        StopTimer();
    }
}

// An export calls device procedures before it stores the buffer it was
// given; a procedure that frees that buffer leaves the engine holding
// nothing, and the next tick reads no freed memory.
std::atomic<CircularBuffer*> gToFree{nullptr};
void FreeTheGivenBuffer() {
    if (CircularBuffer* b = gToFree.exchange(nullptr)) FreeCircularBuffer(b);
}
MMRESULT TIMERAPI FreeingAtNoteOff(UINT_PTR handle, DWORD message) {
    const MMRESULT r = CustomDevices::ShortMsgProc(handle, message);
    if ((message & 0xF0) == 0x80 || ((message & 0xF0) == 0x90 && ((message >> 16) & 0x7F) == 0)) {
        FreeTheGivenBuffer();
    }
    return r;
}
MMRESULT TIMERAPI FreeingAtClose(UINT_PTR handle) {
    FreeTheGivenBuffer();
    return CustomDevices::CloseProc(handle);
}

TEST_F(CallbackEffects, ABufferFreedBeforeTheExportStoresItIsNotStored) {
    struct Store {
        const char* name;
        void (*call)(HWND, CircularBuffer*, CircularBuffer*);
        bool record;  // the record buffer is the one freed
    };
    const Store stores[] = {
        {"SetTimerData",
         [](HWND w, CircularBuffer* b, CircularBuffer*) { SetTimerData(1, 0, 0, 0, 0, w, b, 0, kPort2); },
         false},
        {"StartTimer",
         [](HWND w, CircularBuffer* b, CircularBuffer*) { StartTimer(1, 0, 0, 0, 0, w, b, 0, kPort2); },
         false},
        {"StartRecord_play",
         [](HWND w, CircularBuffer* b, CircularBuffer* r) { StartRecord(1, w, b, r, 0, -1, 0, 0b1); }, false},
        {"StartRecord_record",
         [](HWND w, CircularBuffer* b, CircularBuffer* r) { StartRecord(1, w, b, r, 0, -1, 0, 0b1); }, true},
    };
    RegisterCustomMidiOutShortMsgProc(FreeingAtNoteOff);
    RegisterCustomMidiOutCloseProc(FreeingAtClose);
    for (const Store& st : stores) {
        SCOPED_TRACE(st.name);
        // Port 1 sounds a note (silenced when the port set narrows), and the
        // echo holds port 1 (closed when a take begins).
        EnableSound(kPort1);
        StartNote(0, 60, 100, kPort1);
        StartEcho(0b10, kPort1);
        CircularBuffer* play = AllocCircularBuffer(16);
        CircularBuffer* rec = AllocCircularBuffer(16);
        PutNote(play, 0, kNote62);
        gToFree = st.record ? rec : play;
        {
            testsupport::Watchdog dog(st.name, kLimit);
            st.call(p_.window, play, rec);
        }
        ASSERT_EQ(gToFree.load(), nullptr) << "no procedure freed the buffer";
        if (st.record) {
            EXPECT_EQ(timer::g.RecordBuffer.atomic().load(), nullptr);
        } else {
            EXPECT_EQ(timer::g.PlayBuffer.atomic().load(), nullptr);
        }
        // The next ticks and messages touch no freed memory (the sanitizer
        // builds see it).
        OnEngineThread([] {
            TimerSimAdvance(3);
            TimerSimInputDeliver(0, MIM_DATA, 0x403C90, TimerSimNow());
        });
        StopRecord();
        StopEcho();
        StopTimer();
        DisableSound();
        FreeCircularBuffer(st.record ? play : rec);
    }
}

// BeforeFreeDll inside a send, while a device's close procedure starts a
// take: the echo's hand-over reaches the same slots again, nested, and
// every handle is closed once.
// A few takes deep: each one's hand-over closes port 1 again.
std::atomic<int> gStartRecordInClose{0};
MMRESULT TIMERAPI StartingATakeAtClose(UINT_PTR handle) {
    const MMRESULT r = CustomDevices::CloseProc(handle);
    if (gStartRecordInClose.fetch_sub(1) > 0) {
        StartRecord(1, gPair->window, gPair->play.load(), gPair->record.load(), 0, -1, 0, 0b1);
    }
    return r;
}

TEST_F(CallbackEffects, NestedClosesThroughTheEchoHandOverCloseEachHandleOnce) {
    RegisterCustomMidiOutCloseProc(StartingATakeAtClose);
    for (Role where : {Role::Tick, Role::Input}) {
        SCOPED_TRACE(RoleName(where));
        Arm();
        StartEcho(0b10, kPort1 | kPort2);
        const Action shutDown{"BeforeFreeDll", [](Pair2&) { BeforeFreeDll(); }, nullptr};
        gActionOf[static_cast<int>(where)] = &shutDown;
        gArrived = 1;
        gActed = 0;
        gStartRecordInClose = 4;
        {
            testsupport::Watchdog dog("shut down inside a send", kLimit);
            Drive(where).join();
        }
        ASSERT_EQ(gActed.load(), 1);
        EXPECT_LT(gStartRecordInClose.load(), 0) << "no close procedure ran";
        BeforeFreeDll();
        StopEcho();
        EXPECT_EQ(CustomDevices::OpenCount(0), 0u);
        EXPECT_EQ(CustomDevices::OpenCount(1), 0u);
        EXPECT_EQ(CustomDevices::Violations(), 0u) << "a handle closed twice";
        gActionOf[static_cast<int>(where)] = nullptr;
    }
}

}  // namespace
