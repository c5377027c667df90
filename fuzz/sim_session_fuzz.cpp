// A host session on the simulated platform, driven by the input: message
// words and control commands, puts into the play buffer (commands too, to
// run on the tick), clock advances, start/stop/locate, recording and echo,
// simulated input, port changes, direct output calls on handles that are
// live, closed, null or made up, custom devices that come and go, and
// buffers freed while the engine uses them.  The custom devices' procedures
// (open, close, reset, send, volume) call back: at the input's choice each
// runs one more step of the session from inside, a few levels deep, so that
// closes, frees, stops and locates happen inside sends, ticks and input
// calls.  Everything runs on this one thread, so a failing input replays
// exactly.  The checks are the
// sanitizers', the absence of hangs, that no custom device is called on a
// handle it closed, and that a session shuts down clean.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "support/custom_devices.h"
#include "timer.h"
#include "timer_sim.h"

namespace {

using testsupport::CustomDevices;

HWND Window() {
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(0x5EED));
}

constexpr int kOutputs = 3;
constexpr uint32_t kCustomMax = 2;
constexpr int kInputs = 3;
constexpr int kHandles = 4;
// Virtual time one input may spend: keeps each run short whatever it asks.
constexpr uint32_t kClockBudgetMs = 30000;

// A message word: mostly a command code with any operands, else a packed
// short message for some port, else anything at all.
uint32_t Word(fuzz::Input& in) {
    switch (in.Below(4)) {
        case 0:
        case 1:
            return TIMER_COMMAND(0x80 + in.Below(0x20), in.U32());
        case 2:
            return (in.U32() & 0x00FFFFFFu) | (in.Below(4) << 24);
        default:
            return in.U32();
    }
}

// A tick or a millisecond value: small ones mostly, any at times.
int32_t Small(fuzz::Input& in) {
    return in.Below(8) == 0 ? in.I32() : static_cast<int32_t>(in.U16() % 2000) - 100;
}

struct Session;
Session* gSession = nullptr;
fuzz::Input* gIn = nullptr;
int gDepth = 0;
constexpr int kMaxDepth = 3;
void CallBack();
void RegisterCallingBack();

struct Session {
    CircularBuffer* play = nullptr;
    CircularBuffer* record = nullptr;
    MidiOutHandle* handles[kHandles] = {};
    uint32_t clockLeft = kClockBudgetMs;

    CircularBuffer* NewBuffer(fuzz::Input& in) { return AllocCircularBuffer(in.U8()); }

    // The buffer a call names: the play or record buffer, or none.
    CircularBuffer* Pick(fuzz::Input& in) {
        switch (in.Below(3)) {
            case 0:
                return play;
            case 1:
                return record;
            default:
                return nullptr;
        }
    }

    // A handle value: live, closed (the pool keeps closed values), null or
    // made up.
    MidiOutHandle* Handle(fuzz::Input& in) {
        const uint32_t pick = in.Below(kHandles + 2);
        if (pick < kHandles) return handles[pick];
        if (pick == kHandles) return nullptr;
        return reinterpret_cast<MidiOutHandle*>(static_cast<uintptr_t>(in.U32()));
    }

    void Advance(uint32_t ms) {
        if (ms > clockLeft) ms = clockLeft;
        clockLeft -= ms;
        TimerSimAdvance(ms);
    }

    void Step(fuzz::Input& in) {
        const uint8_t op = in.U8();
        switch (op % 26) {
            case 0:
            case 1:
            case 2: {
                const uint32_t word = Word(in);
                MidiMessage(word, Small(in));
                break;
            }
            case 3:
            case 4:
            case 5: {
                const EventRecord e{Small(in), Word(in), Word(in), in.U32(), in.U32()};
                PutEvent(play, &e);
                break;
            }
            case 6:
            case 7:
                Advance(in.U8());
                break;
            case 8:
                StartTimer(in.Below(24), static_cast<UINT>(Small(in)), static_cast<UINT>(Small(in)),
                           in.Below(24), Small(in), Window(), in.Below(4) ? play : nullptr, in.U8(), in.U8());
                break;
            case 9:
                SetTimerData(in.Below(24), static_cast<UINT>(Small(in)), static_cast<UINT>(Small(in)),
                             in.Below(24), Small(in), Window(), in.Below(4) ? play : nullptr, in.U8(),
                             in.U8());
                break;
            case 10:
                StopTimer();
                break;
            case 11:
                GoToTime(Small(in), Window(), in.Below(4) ? play : nullptr, in.U8() & 1);
                break;
            case 12:
                StartRecord(in.Below(24), Window(), in.Below(4) ? play : nullptr,
                            in.Below(4) ? record : nullptr, Small(in), Small(in), in.U8() & 1, in.U8());
                break;
            case 13:
                StopRecord();
                break;
            case 14:
                StartEcho(in.U8(), in.U8());
                break;
            case 15:
                StopEcho();
                break;
            case 16: {
                static const uint32_t kKinds[] = {MIM_DATA,  MIM_DATA, MIM_DATA, MIM_LONGDATA,
                                                  MIM_ERROR, MIM_OPEN, MIM_CLOSE};
                const int device = static_cast<int>(in.Below(kInputs));
                const uint32_t kind = kKinds[in.Below(7)];
                const uint32_t message = in.Below(2) ? (in.U32() & 0x7F7FFF) | 0x80 : in.U32();
                TimerSimInputDeliver(device, kind, message, TimerSimNow() + in.U8());
                break;
            }
            case 17: {
                // The host takes what was recorded, or turns the play buffer.
                EventRecord e;
                CircularBuffer* b = Pick(in);
                if (in.U8() & 1) {
                    GetEvent(b, &e);
                } else {
                    ChangeDir(b);
                }
                break;
            }
            case 18: {
                CircularBuffer* b = Pick(in);
                SetPending_WM_PERIOD(b, in.U8() & 1);
                SetPending_WM_TAKENEVENT(b, in.U8() & 1);
                SetPending_WM_INPUTEVENT(b, in.U8() & 1);
                break;
            }
            case 19:
                switch (in.Below(5)) {
                    case 0:
                        EnableSound(in.U8());
                        break;
                    case 1:
                        DisableSound();
                        break;
                    case 2:
                        AllNotesOff();
                        break;
                    case 3:
                        StartNote(in.U8(), in.U8(), in.U8(), in.U8());
                        break;
                    default:
                        StopNote(in.U8(), in.U8(), in.U8());
                        break;
                }
                break;
            case 20: {
                // Freed while the engine may be using it; never named again.
                if (in.U8() & 1) {
                    FreeCircularBuffer(play);
                    play = NewBuffer(in);
                } else {
                    FreeCircularBuffer(record);
                    record = NewBuffer(in);
                }
                break;
            }
            case 21: {
                const uint32_t slot = in.Below(kHandles);
                MidiOutHandle* h = nullptr;
                // Custom devices first, then the system ones, then no device.
                const UINT device = in.Below(8) == 0 ? MIDI_MAPPER : in.Below(kCustomMax + kOutputs + 1);
                if (MidiOutOpen(&h, device, 0, 0, 0) == MMSYSERR_NOERROR) {
                    // Stored before the old one closes: its close procedure
                    // may call back and open into the same slot.
                    MidiOutHandle* old = handles[slot];
                    handles[slot] = h;
                    if (old) MidiOutClose(old);
                }
                break;
            }
            case 22:
                MidiOutClose(Handle(in));  // the pool keeps the closed value
                break;
            case 23: {
                MidiOutHandle* h = Handle(in);
                DWORD volume = 0;
                switch (in.Below(4)) {
                    case 0:
                        MidiOutShortMsg(h, in.U32());
                        break;
                    case 1:
                        MidiOutReset(h);
                        break;
                    case 2:
                        MidiOutGetVolume(h, in.U8() & 1 ? &volume : nullptr);
                        break;
                    default:
                        MidiOutSetVolume(h, in.U32());
                        break;
                }
                break;
            }
            case 24: {
                MIDIOUTCAPSA caps;
                const UINT_PTR which = in.U8() & 1 ? reinterpret_cast<UINT_PTR>(Handle(in)) : in.U8();
                MidiOutGetDevCapsA(which, in.U8() & 1 ? &caps : nullptr, in.U8() % (sizeof caps + 8));
                break;
            }
            default:
                // Faults and time jumps of the platform, custom devices
                // that come and go or refuse.
                switch (in.Below(8)) {
                    case 0:
                        TimerSimSetOpenResult(static_cast<int>(in.Below(kOutputs)), in.Below(3) == 0 ? 1 : 0);
                        break;
                    case 1:
                        TimerSimSetInputOpenResult(static_cast<int>(in.Below(kInputs)),
                                                   in.Below(3) == 0 ? 1 : 0);
                        break;
                    case 2:
                        TimerSimSetTimerStartFails(in.Below(4) == 0);
                        break;
                    case 3:
                        CustomDevices::SetCount(in.Below(kCustomMax + 1));
                        break;
                    case 4:
                        CustomDevices::SetOpenResult(in.Below(kCustomMax), in.Below(3) == 0 ? 1 : 0);
                        break;
                    case 5:
                        CustomDevices::SetSetVolumeResult(in.Below(kCustomMax), in.Below(2));
                        CustomDevices::SetGetVolumeResult(in.Below(kCustomMax), in.Below(2));
                        break;
                    case 6:
                        // Empty procedure slots: the engine must cope.
                        if (in.U8() & 1) {
                            CustomDevices::UnregisterAll();
                        } else {
                            CustomDevices::RegisterAll();
                            RegisterCallingBack();
                        }
                        break;
                    default:
                        TimerSimSetTime(TimerSimNow() + in.U16());
                        break;
                }
                break;
        }
        // The sim logs every post and send; keep the logs from growing for
        // the whole run.
        if (TimerSimMessageCount() > 4096) TimerSimClearMessages();
        for (int d = -1; d < kOutputs; ++d) {
            if (TimerSimOutEventCount(d) > 4096) TimerSimClearOutLog(d);
        }
    }
};

// One more step from inside a procedure, when the input asks for it.
void CallBack() {
    if (!gSession || gDepth >= kMaxDepth || gIn->Done() || gIn->Below(4) != 0) return;
    ++gDepth;
    gSession->Step(*gIn);
    --gDepth;
}

MMRESULT TIMERAPI OpenCallingBack(UINT_PTR* handle, UINT device, DWORD_PTR callback, DWORD_PTR instance,
                                  DWORD flags) {
    const MMRESULT r = CustomDevices::OpenProc(handle, device, callback, instance, flags);
    CallBack();
    return r;
}
MMRESULT TIMERAPI CloseCallingBack(UINT_PTR handle) {
    const MMRESULT r = CustomDevices::CloseProc(handle);
    CallBack();
    return r;
}
MMRESULT TIMERAPI ResetCallingBack(UINT_PTR handle) {
    const MMRESULT r = CustomDevices::ResetProc(handle);
    CallBack();
    return r;
}
MMRESULT TIMERAPI ShortMsgCallingBack(UINT_PTR handle, DWORD message) {
    const MMRESULT r = CustomDevices::ShortMsgProc(handle, message);
    CallBack();
    return r;
}
MMRESULT TIMERAPI GetVolumeCallingBack(UINT_PTR handle, DWORD* volume) {
    const MMRESULT r = CustomDevices::GetVolumeProc(handle, volume);
    CallBack();
    return r;
}
MMRESULT TIMERAPI SetVolumeCallingBack(UINT_PTR handle, DWORD volume) {
    const MMRESULT r = CustomDevices::SetVolumeProc(handle, volume);
    CallBack();
    return r;
}

void RegisterCallingBack() {
    RegisterCustomMidiOutOpenProc(OpenCallingBack);
    RegisterCustomMidiOutCloseProc(CloseCallingBack);
    RegisterCustomMidiOutResetProc(ResetCallingBack);
    RegisterCustomMidiOutShortMsgProc(ShortMsgCallingBack);
    RegisterCustomMidiOutGetVolumeProc(GetVolumeCallingBack);
    RegisterCustomMidiOutSetVolumeProc(SetVolumeCallingBack);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    TimerSimInstall();
    for (int i = 0; i < kOutputs; ++i) TimerSimAddOutputDevice("out");
    for (int i = 0; i < kInputs; ++i) TimerSimAddInputDevice("in");
    // Registered, but no custom device until the input asks for some.
    CustomDevices::Install(0);
    CustomDevices::SetLogging(false);
    RegisterCallingBack();
    InitializeDll(Window());

    Session s;
    s.play = s.NewBuffer(in);
    s.record = s.NewBuffer(in);
    gSession = &s;
    gIn = &in;
    gDepth = 0;
    for (int ops = 0; !in.Done() && ops < 2000; ++ops) s.Step(in);
    // The shut-down below calls the procedures too: no more steps.
    gSession = nullptr;

    StopRecord();
    StopEcho();
    StopTimer();
    BeforeFreeDll();
    FreeCircularBuffer(s.play);
    FreeCircularBuffer(s.record);
    // Shut down, nothing is left running or open.
    FUZZ_CHECK(TimerSimActiveTimers() == 0);
    FUZZ_CHECK(TimerSimPinnedBlocks() == 0);
    for (int d = 0; d < kInputs; ++d) FUZZ_CHECK(!TimerSimInputIsOpen(d));
    for (MidiOutHandle* h : s.handles) MidiOutClose(h);
    for (int d = 0; d < kOutputs; ++d) FUZZ_CHECK(TimerSimOpenCount(d) == 0);
    FUZZ_CHECK(CustomDevices::Violations() == 0);
    // Left installed: the next run's TimerSimInstall resets everything.
    return 0;
}
