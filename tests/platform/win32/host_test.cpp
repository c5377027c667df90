// A host program written the way a sequencer uses TIMER.dll: it loads the
// library at run time, looks every export up by name, by alias and by
// ordinal, and then drives it for real on the system's multimedia timer,
// with its own output devices registered through the eight custom
// procedures and a message-only window receiving the engine's messages.
//
// Phases: the export table (names, aliases, ordinals, nothing else); the
// calling contract of every export (on 32-bit, stdcall: bytes of arguments
// removed); playback with a tempo change and the metronome; recording of
// injected input; shutdown and unload with nothing left running.  The
// 64-bit DLL has the plain names alone: x64 has one calling convention and
// no decoration.  Exit code 0 when every check passed.
// mmsystem.h needs windows.h before it.
// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "timer.h"

namespace {

// A plain int is enough because the checks run on the main thread. The device procedures, which
// the timer thread can enter, count in gBadCalls instead.
int gFailures = 0;

// Records a failure and returns, so one run reports as many failures as it can. The exit code is
// settled from the count at the end of main.
void Fail(const char* file, int line, const std::string& what) {
    std::fprintf(stderr, "%s:%d: FAILED: %s\n", file, line, what.c_str());
    std::fflush(stderr);
    ++gFailures;
}

// The loop form makes the macro a single statement, so it can follow an `if` without braces, as in
// the recording phase.
#define CHECK(cond)                                   \
    do {                                              \
        if (!(cond)) Fail(__FILE__, __LINE__, #cond); \
    } while (0)

// Evaluates each side once, which matters because many arguments are calls with effects, such as
// StartTimer. Both are widened to long long first: an int -1 and a DWORD 0xFFFFFFFF therefore
// differ, since one becomes -1 and the other 4294967295.
#define CHECK_EQ(a, b)                                                                                 \
    do {                                                                                               \
        const long long va_ = (long long)(a), vb_ = (long long)(b);                                    \
        if (va_ != vb_)                                                                                \
            Fail(__FILE__, __LINE__,                                                                   \
                 std::string(#a " == " #b ": ") + std::to_string(va_) + " != " + std::to_string(vb_)); \
    } while (0)

// ---- The export table, as the library documents it ----------------------
// X(name, decorated alias or nullptr, ordinal, alias ordinal, arguments)
#define TIMER_EXPORT_TABLE(X)                                                                       \
    X(StartTimer, "_StartTimer16@36", 3, 103, 9)                                                    \
    X(StopTimer, "_StopTimer16@0", 4, 107, 0)                                                       \
    X(EnableSound, "_EnableSound16@4", 6, 65, 1)                                                    \
    X(DisableSound, "_DisableSound16@0", 7, 64, 0)                                                  \
    X(TimerProc, nullptr, 8, 0, 5)                                                                  \
    X(StartNote, "_StartNote16@16", 9, 101, 4)                                                      \
    X(StopNote, "_StopNote16@12", 10, 105, 3)                                                       \
    X(MidiMessage, "_MidiMessage16@8", 11, 78, 2)                                                   \
    X(GoToTime, "_GoToTime16@16", 12, 71, 4)                                                        \
    X(midiInputHandler, nullptr, 13, 0, 5)                                                          \
    X(StopRecord, "_StopRecord16@0", 14, 106, 0)                                                    \
    X(StartRecord, "_StartRecord16@32", 15, 102, 8)                                                 \
    X(SetTimerData, "_SetTimerData16@36", 16, 99, 9)                                                \
    X(AllocCircularBuffer, "_AllocCircularBuffer16@4", 17, 58, 1)                                   \
    X(FreeCircularBuffer, "_FreeCircularBuffer16@4", 18, 66, 1)                                     \
    X(IsBufFull, "_IsBufFull16@4", 19, 74, 1)                                                       \
    X(IsBufEmpty, "_IsBufEmpty16@4", 20, 73, 1)                                                     \
    X(PutEvent, "_PutEvent16@8", 21, 87, 2)                                                         \
    X(GetEvent, "_GetEvent16@8", 22, 67, 2)                                                         \
    X(GetNextTime, "_GetNextTime16@8", 23, 70, 2)                                                   \
    X(GetLastPutTime, "_GetLastPutTime16@4", 24, 69, 1)                                             \
    X(GetLastPutEvent, "_GetLastPutEvent16@8", 25, 68, 2)                                           \
    X(ChangeDir, "_ChangeDir16@4", 26, 62, 1)                                                       \
    X(CBufGetDir, "_CBufGetDir16@4", 27, 60, 1)                                                     \
    X(CBufSetDir, "_CBufSetDir16@8", 28, 61, 2)                                                     \
    X(IsPending_WM_PERIOD, "_IsPending_WM_PERIOD16@4", 29, 76, 1)                                   \
    X(IsPending_WM_TAKENEVENT, "_IsPending_WM_TAKENEVENT16@4", 30, 77, 1)                           \
    X(IsPending_WM_INPUTEVENT, "_IsPending_WM_INPUTEVENT16@4", 31, 75, 1)                           \
    X(SetPending_WM_PERIOD, "_SetPending_WM_PERIOD16@8", 32, 97, 2)                                 \
    X(SetPending_WM_TAKENEVENT, "_SetPending_WM_TAKENEVENT16@8", 33, 98, 2)                         \
    X(SetPending_WM_INPUTEVENT, "_SetPending_WM_INPUTEVENT16@8", 34, 96, 2)                         \
    X(InitializeDll, "_InitializeDll16@4", 35, 72, 1)                                               \
    X(BeforeFreeDll, "_BeforeFreeDll16@0", 36, 59, 0)                                               \
    X(ClearCircularBuffer, "_ClearCircularBuffer16@4", 37, 63, 1)                                   \
    X(StartEcho, "_StartEcho16@8", 38, 100, 2)                                                      \
    X(StopEcho, "_StopEcho16@0", 39, 104, 0)                                                        \
    X(midiInputEchoHandler, nullptr, 40, 0, 5)                                                      \
    X(MidiOutGetNumDevs, "_MidiOutGetNumDevs16@0", 41, 81, 0)                                       \
    X(MidiOutGetDevCapsA, "_MidiOutGetDevCapsA16@12", 42, 80, 3)                                    \
    X(MidiOutOpen, "_MidiOutOpen16@20", 43, 83, 5)                                                  \
    X(MidiOutClose, "_MidiOutClose16@4", 44, 79, 1)                                                 \
    X(MidiOutReset, "_MidiOutReset16@4", 45, 84, 1)                                                 \
    X(MidiOutShortMsg, "_MidiOutShortMsg16@8", 46, 86, 2)                                           \
    X(MidiOutGetVolume, "_MidiOutGetVolume16@8", 47, 82, 2)                                         \
    X(MidiOutSetVolume, "_MidiOutSetVolume16@8", 48, 85, 2)                                         \
    X(RegisterCustomMidiOutGetNumDevsProc, "_RegisterCustomMidiOutGetNumDevsProc16@4", 49, 90, 1)   \
    X(RegisterCustomMidiOutGetDevCapsAProc, "_RegisterCustomMidiOutGetDevCapsAProc16@4", 50, 89, 1) \
    X(RegisterCustomMidiOutOpenProc, "_RegisterCustomMidiOutOpenProc16@4", 51, 92, 1)               \
    X(RegisterCustomMidiOutCloseProc, "_RegisterCustomMidiOutCloseProc16@4", 52, 88, 1)             \
    X(RegisterCustomMidiOutResetProc, "_RegisterCustomMidiOutResetProc16@4", 53, 93, 1)             \
    X(RegisterCustomMidiOutShortMsgProc, "_RegisterCustomMidiOutShortMsgProc16@4", 54, 95, 1)       \
    X(RegisterCustomMidiOutGetVolumeProc, "_RegisterCustomMidiOutGetVolumeProc16@4", 55, 91, 1)     \
    X(RegisterCustomMidiOutSetVolumeProc, "_RegisterCustomMidiOutSetVolumeProc16@4", 56, 94, 1)     \
    X(AllNotesOff, "_AllNotesOff16@0", 57, 5, 0)

struct ExportInfo {
    const char* name;
    // Null for the three callbacks that have no alias. The number after the @ in an alias is its
    // argument bytes: @36 for the nine arguments of StartTimer.
    const char* alias;
    WORD ordinal;
    // Zero when there is no alias. The alias ordinals run from 58 to 107, except that of
    // AllNotesOff, which is 5.
    WORD aliasOrdinal;
    // Counted in machine words. On 32-bit the callee must remove four bytes for each.
    int args;
};

#define TIMER_EXPORT_INFO(name, alias, ordinal, aliasOrdinal, args) \
    {#name, alias, ordinal, aliasOrdinal, args},
// Built from the same table as the members of Api and the lookups in LoadApi, so a row added there
// reaches every phase. The contract check then fails until it has a case for the new export.
const ExportInfo kExports[] = {TIMER_EXPORT_TABLE(TIMER_EXPORT_INFO)};

#if defined(_WIN64)
constexpr bool kAliases = false;
constexpr WORD kMachine = IMAGE_FILE_MACHINE_AMD64;
#else
constexpr bool kAliases = true;
constexpr WORD kMachine = IMAGE_FILE_MACHINE_I386;
#endif

// The library's functions, typed from timer.h.
struct Api {
// Takes each type from the declaration in timer.h, so a call through Api is checked by the
// compiler against the header. The leading :: is needed because the member has the same name as
// the function.
#define TIMER_API_MEMBER(name, alias, ordinal, aliasOrdinal, args) decltype(&::name) name = nullptr;
    TIMER_EXPORT_TABLE(TIMER_API_MEMBER)
};

void* Proc(HMODULE dll, const char* nameOrOrdinal) {
    return reinterpret_cast<void*>(GetProcAddress(dll, nameOrOrdinal));
}
// GetProcAddress takes an ordinal as a pointer whose high part is zero. This overload builds one,
// so passing a WORD selects lookup by number and passing a string selects lookup by name.
void* Proc(HMODULE dll, WORD ordinal) {
    return Proc(dll, MAKEINTRESOURCEA(ordinal));
}

// Deduces the member's type from the member itself, so the table macro need not spell out a cast
// for each function.
template <class Fn>
void Bind(Fn& fn, void* address) {
    fn = reinterpret_cast<Fn>(address);
}

// Binds every member first and then tests them all, so a missing export leaves its own pointer
// null without stopping the rest. The result does not say which one is missing; CheckExportTable
// names it.
bool LoadApi(HMODULE dll, Api& api) {
#define TIMER_API_BIND(name, alias, ordinal, aliasOrdinal, args) Bind(api.name, Proc(dll, #name));
    TIMER_EXPORT_TABLE(TIMER_API_BIND)
    bool all = true;
#define TIMER_API_FOUND(name, alias, ordinal, aliasOrdinal, args) all = all && api.name != nullptr;
    TIMER_EXPORT_TABLE(TIMER_API_FOUND)
    return all;
}

// ---- Phase 1: the export table --------------------------------------------

void CheckExportTable(HMODULE dll) {
    // Checks the table from both sides. The lookups prove that what is documented can be found,
    // and the walk through the image proves that nothing else is exported.
    std::printf("export table\n");
    for (const ExportInfo& e : kExports) {
        void* byName = Proc(dll, e.name);
        void* byOrdinal = Proc(dll, e.ordinal);
        if (!byName) Fail(__FILE__, __LINE__, std::string("no export named ") + e.name);
        // When both lookups fail the pointers are equal, so a wholly missing export is reported
        // once, as a missing name. A name that is absent while its ordinal still works gives both
        // messages.
        if (byOrdinal != byName)
            Fail(__FILE__, __LINE__,
                 std::string(e.name) + ": ordinal " + std::to_string(e.ordinal) + " is another function");
        if (e.alias && !kAliases) {
            // On 64-bit neither the alias nor its ordinal may exist, so either one being found is
            // a failure.
            if (Proc(dll, e.alias) || Proc(dll, e.aliasOrdinal))
                Fail(__FILE__, __LINE__, std::string("a 32-bit alias in the 64-bit DLL: ") + e.alias);
        } else if (e.alias) {
            // An alias must lead to the very same address as the plain name, by its text and by
            // its own ordinal. A separate function that merely behaves alike would fail.
            void* byAlias = Proc(dll, e.alias);
            void* byAliasOrdinal = Proc(dll, e.aliasOrdinal);
            if (byAlias != byName) Fail(__FILE__, __LINE__, std::string(e.alias) + " is not " + e.name);
            if (byAliasOrdinal != byName)
                Fail(__FILE__, __LINE__,
                     std::string(e.alias) + ": ordinal " + std::to_string(e.aliasOrdinal) +
                         " is another function");
        }
    }

    // Walk the export directory: exactly the documented names at their
    // ordinals, no unnamed or forwarded entry, nothing else.
    std::map<std::string, WORD> expected;
    for (const ExportInfo& e : kExports) {
        expected[e.name] = e.ordinal;
        // With aliases the map has 105 names, 54 plain and 51 decorated, on the ordinals 3 to 107
        // without a gap. On 64-bit it has the 54 plain names.
        if (e.alias && kAliases) expected[e.alias] = e.aliasOrdinal;
    }
    // The handle of a loaded module is the address its image is mapped at, so the relative
    // addresses in the headers can be added to it directly.
    const BYTE* base = reinterpret_cast<const BYTE*>(dll);
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    // This header type has the size of the program's own bitness. That fits, because a process can
    // load only a library of the same bitness.
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    CHECK_EQ(nt->FileHeader.Machine, kMachine);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    auto exp = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    CHECK(std::strcmp(reinterpret_cast<const char*>(base + exp->Name), "TIMER.dll") == 0);
    auto functions = reinterpret_cast<const DWORD*>(base + exp->AddressOfFunctions);
    auto names = reinterpret_cast<const DWORD*>(base + exp->AddressOfNames);
    auto nameOrdinals = reinterpret_cast<const WORD*>(base + exp->AddressOfNameOrdinals);

    // The count catches a documented name that is missing from the directory. The loop below
    // catches names that are extra or sit at the wrong ordinal.
    CHECK_EQ(exp->NumberOfNames, expected.size());
    std::set<WORD> namedOrdinals;
    for (DWORD i = 0; i < exp->NumberOfNames; ++i) {
        std::string name = reinterpret_cast<const char*>(base + names[i]);
        // This array holds indexes into the function table, not ordinals. Adding the base gives
        // the public number: with a base of 3, index 0 is ordinal 3.
        WORD ordinal = WORD(exp->Base + nameOrdinals[i]);
        namedOrdinals.insert(ordinal);
        auto it = expected.find(name);
        if (it == expected.end())
            Fail(__FILE__, __LINE__, "exported but not documented: " + name);
        else if (it->second != ordinal)
            Fail(__FILE__, __LINE__,
                 name + " at ordinal " + std::to_string(ordinal) + ", wanted " + std::to_string(it->second));
    }
    for (DWORD i = 0; i < exp->NumberOfFunctions; ++i) {
        // A zero address marks an unused number inside the ordinal range, not an export.
        if (functions[i] == 0) continue;
        WORD ordinal = WORD(exp->Base + i);
        if (!namedOrdinals.count(ordinal))
            Fail(__FILE__, __LINE__, "unnamed export at ordinal " + std::to_string(ordinal));
        // In the PE format, an address that falls inside the export directory itself points to the
        // text of a forwarder instead of to code.
        if (functions[i] >= dir.VirtualAddress && functions[i] < dir.VirtualAddress + dir.Size)
            Fail(__FILE__, __LINE__, "forwarded export at ordinal " + std::to_string(ordinal));
    }
    // Names a host might try that must not be there.
    for (const char* absent :
         {"TimerSimInstall", "TimerSimAdvance", "DllMain", "StartTimer@36", "_StartTimer@36"})
        if (Proc(dll, absent)) Fail(__FILE__, __LINE__, std::string("unexpected export ") + absent);
    // The numbers just outside the documented range of 3 to 107.
    for (WORD absent : {1, 2, 108})
        if (Proc(dll, absent))
            Fail(__FILE__, __LINE__, "unexpected export at ordinal " + std::to_string(absent));
}

// ---- Phase 2: the calling contract ------------------------------------------

#if defined(_WIN64)
// x64 has one calling convention and the caller owns the stack: calls fn
// with `count` arguments (zeros beyond them) and returns RAX; nothing is
// removed.
uintptr_t CallExport(const void* fn, const uintptr_t* args, uint32_t count, uint32_t* removed) {
    // Nine is the largest argument count in the table. An export that takes fewer ignores the
    // zeros passed beyond its own.
    uintptr_t a[9] = {};
    for (uint32_t i = 0; i < count && i < 9; ++i) a[i] = args[i];
    *removed = 0;
    using Fn = uintptr_t (*)(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                             uintptr_t, uintptr_t);
    return reinterpret_cast<Fn>(fn)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
}
#else
// Calls fn with `count` 32-bit arguments pushed right to left, as a stdcall
// caller does, and stores in *removed how many bytes of the stack the callee
// took off on return; the caller's stack is put back whatever it did.  Sixteen
// zero words lie beyond the arguments, so a callee reading more arguments
// than it was given reads zeros.  Returns the callee's EAX.
extern "C" uint32_t CallCountingPops(const void* fn, const uint32_t* args, uint32_t count, uint32_t* removed);
// After sixteen zero words the arguments are pushed from last to first, and the stack pointer is
// kept in edi, which a callee must preserve. The difference after the call is what the callee
// removed: 36 for a stdcall function of nine arguments, 0 for one that leaves the stack to its
// caller. The lea then sets the stack back to the three saved registers, whatever the callee did.
asm(R"(
    .text
    .globl _CallCountingPops
    .def _CallCountingPops; .scl 2; .type 32; .endef
_CallCountingPops:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl $16, %ecx
1:  pushl $0
    decl %ecx
    jnz 1b
    movl 12(%ebp), %esi
    movl 16(%ebp), %ecx
2:  testl %ecx, %ecx
    jz 3f
    decl %ecx
    pushl (%esi,%ecx,4)
    jmp 2b
3:  movl %esp, %edi
    calll *8(%ebp)
    movl %esp, %ecx
    subl %edi, %ecx
    movl 20(%ebp), %edx
    movl %ecx, (%edx)
    leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
)");

uintptr_t CallExport(const void* fn, const uintptr_t* args, uint32_t count, uint32_t* removed) {
    // On 32-bit uintptr_t is a 32-bit word itself, so the argument array can be passed on as it
    // is.
    return CallCountingPops(fn, args, count, removed);
}
#endif

uintptr_t Word(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}
// Results are compared in their low 32 bits: a UINT result leaves the upper
// half of RAX undefined.
int64_t Low32(uintptr_t v) {
    return int64_t(uint32_t(v));
}

// Expected results are 32-bit values widened without a sign, so they are never negative and cannot
// be mistaken for these two markers.
constexpr int64_t kAnyResult = -1;
constexpr int64_t kNonZero = -2;

struct StackCase {
    const char* name;
    std::vector<uintptr_t> args;
    int64_t result;  // the expected result (its low 32 bits), kAnyResult or kNonZero
};

// Calls every export once through an untyped pointer and checks the result and, on 32-bit, the
// bytes removed. A declaration in timer.h that disagrees with the library would not show up in an
// ordinary typed call until the stack was already wrong.
void CheckStackContract(HMODULE dll, const Api& api, HWND window) {
    std::printf(kAliases ? "stdcall contract\n" : "calling contract\n");
    // These two buffers serve as arguments in many of the cases, so they must live until the last
    // case has run.
    CircularBuffer* play = api.AllocCircularBuffer(64);
    CircularBuffer* rec = api.AllocCircularBuffer(64);
    CHECK(play && rec);
    if (!play || !rec) return;
    // The tick of 7 is what GetLastPutTime must return once the PutEvent case has stored this
    // record.
    EventRecord event = {7, 0x00403C90u, 0x00003C80u, 1, 2};
    EventRecord out = {};
    MIDIOUTCAPSA caps = {};
    MidiOutHandle* handle = nullptr;
    DWORD volume = 0;
    const uintptr_t W = Word(window), P = Word(play), R = Word(rec);

    // Run in this order: each call is harmless in the state the earlier ones
    // left (no devices, an empty buffer, nothing running at the end).
    const std::vector<StackCase> cases = {
        {"InitializeDll", {W}, 1},
        {"RegisterCustomMidiOutGetNumDevsProc", {0}, 0},
        {"RegisterCustomMidiOutGetDevCapsAProc", {0}, 0},
        {"RegisterCustomMidiOutOpenProc", {0}, 0},
        {"RegisterCustomMidiOutCloseProc", {0}, 0},
        {"RegisterCustomMidiOutResetProc", {0}, 0},
        {"RegisterCustomMidiOutShortMsgProc", {0}, 0},
        {"RegisterCustomMidiOutGetVolumeProc", {0}, 0},
        {"RegisterCustomMidiOutSetVolumeProc", {0}, 0},
        {"MidiOutGetNumDevs", {}, kAnyResult},
        {"MidiOutGetDevCapsA", {0x12345678u, Word(&caps), sizeof caps}, MMSYSERR_BADDEVICEID},
        {"MidiOutOpen", {Word(&handle), 0x7FFFu, 0, 0, 0}, kNonZero},
        {"MidiOutClose", {0}, MMSYSERR_INVALHANDLE},
        {"MidiOutReset", {0}, MMSYSERR_INVALHANDLE},
        {"MidiOutShortMsg", {0, 0x00403C90u}, MMSYSERR_INVALHANDLE},
        {"MidiOutGetVolume", {0, Word(&volume)}, MMSYSERR_INVALHANDLE},
        {"MidiOutSetVolume", {0, 0}, MMSYSERR_INVALHANDLE},
        {"AllocCircularBuffer", {0}, kAnyResult},
        {"FreeCircularBuffer", {0}, kAnyResult},
        {"ClearCircularBuffer", {P}, Low32(P)},
        {"IsBufFull", {P}, 0},
        {"IsBufEmpty", {P}, 1},
        {"PutEvent", {P, Word(&event)}, Low32(P)},
        {"GetLastPutTime", {P}, 7},
        {"GetLastPutEvent", {P, Word(&out)}, Low32(Word(&out))},
        {"GetNextTime", {P, Word(&out)}, kAnyResult},
        {"GetEvent", {P, Word(&out)}, 1},
        {"CBufGetDir", {P}, 1},
        {"ChangeDir", {P}, kAnyResult},
        {"CBufSetDir", {P, 1}, 1},
        {"IsPending_WM_PERIOD", {P}, 0},
        {"IsPending_WM_TAKENEVENT", {P}, 0},
        {"IsPending_WM_INPUTEVENT", {P}, 0},
        {"SetPending_WM_PERIOD", {P, 0}, 0},
        {"SetPending_WM_TAKENEVENT", {P, 0}, Low32(P)},
        {"SetPending_WM_INPUTEVENT", {P, 0}, 0},
        {"SetTimerData", {10, 2000, 500, 0, 0, W, P, 0, 0}, 1},
        {"StartTimer", {10, 2000, 500, 0, 0, W, P, 0, 0}, 1},
        {"StopTimer", {}, kAnyResult},
        {"GoToTime", {0, W, P, 1}, kAnyResult},
        {"TimerProc", {0, 0, 0x7fffffffu, 0, 0}, kAnyResult},
        {"EnableSound", {0}, kAnyResult},
        {"DisableSound", {}, kAnyResult},
        {"StartNote", {0, 60, 0, 0}, kAnyResult},
        {"StopNote", {0, 60, 0}, kAnyResult},
        {"AllNotesOff", {}, kAnyResult},
        {"MidiMessage", {TIMER_COMMAND(0x94, 0), 0}, kAnyResult},
        {"midiInputHandler", {0, 0, 0, 0, 0}, kAnyResult},
        {"midiInputEchoHandler", {0, 0, 0, 0, 0}, kAnyResult},
        {"StartRecord", {0, W, P, R, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, 0}, 1},
        {"StopRecord", {}, kAnyResult},
        {"StartEcho", {0, 0}, kAnyResult},
        {"StopEcho", {}, 1},
        {"BeforeFreeDll", {}, 1},
    };

    // Gathers the names that have a case, so that a table row without one is reported after the
    // loop.
    std::set<std::string> covered;
    for (const StackCase& c : cases) {
        const ExportInfo* info = nullptr;
        for (const ExportInfo& e : kExports)
            if (std::strcmp(e.name, c.name) == 0) info = &e;
        // Guards against a misspelt name: no such function would be found, and the call would go
        // through a null pointer.
        if (!info) {
            Fail(__FILE__, __LINE__, std::string("no such export in the table: ") + c.name);
            continue;
        }
        covered.insert(c.name);
        // A case of the wrong length is reported and not called, because the callee would take its
        // missing arguments from whatever lies beyond them.
        if (int(c.args.size()) != info->args) {
            Fail(__FILE__, __LINE__, std::string(c.name) + ": the case passes the wrong number of arguments");
            continue;
        }
        uint32_t removed = 0;
        const uint32_t result =
            uint32_t(CallExport(Proc(dll, c.name), c.args.data(), uint32_t(c.args.size()), &removed));
        // For example, SetTimerData with nine arguments must remove 36 bytes and StopTimer none.
        // The x64 caller always reports 0, so the comparison is left out there.
        if (kAliases && removed != 4u * info->args)
            Fail(__FILE__, __LINE__,
                 std::string(c.name) + " removed " + std::to_string(removed) + " bytes, wanted " +
                     std::to_string(4 * info->args));
        // A result of zero or more must match exactly, kNonZero rejects 0 alone, and kAnyResult
        // passes both tests.
        if ((c.result >= 0 && result != uint32_t(c.result)) || (c.result == kNonZero && result == 0))
            Fail(__FILE__, __LINE__, std::string(c.name) + " returned " + std::to_string(result));
    }
    for (const ExportInfo& e : kExports)
        if (!covered.count(e.name))
            Fail(__FILE__, __LINE__, std::string("calling contract not checked: ") + e.name);

    // The open of device 0x7FFF had to fail, and a failed open must not have written a handle.
    CHECK(handle == nullptr);
    // Freed only now, after StopRecord, StopEcho and BeforeFreeDll have run as the last cases.
    // Earlier ones had passed these buffers to the engine.
    CHECK_EQ(api.FreeCircularBuffer(play), 0);
    CHECK_EQ(api.FreeCircularBuffer(rec), 0);
}

// ---- The host's output devices ----------------------------------------------

constexpr UINT kDeviceCount = 2;
// Device 0 gets handle 0x100 and device 1 gets 0x101. Handles and device numbers never overlap, so
// DevGetDevCaps can tell which of the two it was given.
constexpr UINT_PTR kDeviceHandleBase = 0x100;

struct Sent {
    // The device number, not the handle: DevShortMsg takes the base off before storing it.
    UINT_PTR device;
    DWORD message;
    DWORD time;
};
// Messages beyond this many are counted but not stored, so readers must cap the count before using
// it as an index.
constexpr uint32_t kSentCapacity = 1 << 14;
Sent gSent[kSentCapacity];
// A slot is claimed by raising this count before it is filled. The count alone does not prove that
// the last entry is complete, so playback reads the log after StopTimer.
std::atomic<uint32_t> gSentCount{0};
// One open count and one close count per device. They must be equal at shutdown, after the library
// has been told that it is about to be unloaded.
std::atomic<int> gOpens[kDeviceCount];
std::atomic<int> gCloses[kDeviceCount];
// Opens with a bad device or no place for the handle, and closes, resets and messages with an
// unknown handle. It is atomic because messages come on the timer thread, and it must end at zero.
std::atomic<int> gBadCalls{0};

bool KnownHandle(UINT_PTR h) {
    return h >= kDeviceHandleBase && h < kDeviceHandleBase + kDeviceCount;
}

UINT TIMERAPI DevGetNumDevs() {
    return kDeviceCount;
}

MMRESULT TIMERAPI DevGetDevCaps(UINT_PTR deviceOrHandle, MIDIOUTCAPSA* caps, UINT size) {
    // Accepts either form: 0x101 and 1 both mean device 1. Anything else becomes a number of two
    // or more and is refused on the next line.
    UINT device =
        KnownHandle(deviceOrHandle) ? UINT(deviceOrHandle - kDeviceHandleBase) : UINT(deviceOrHandle);
    if (device >= kDeviceCount || !caps || size < sizeof(MIDIOUTCAPSA)) return MMSYSERR_BADDEVICEID;
    std::memset(caps, 0, sizeof *caps);
    std::snprintf(caps->szPname, sizeof caps->szPname, "Host synth %u", device);
    caps->wTechnology = MOD_SYNTH;
    caps->wVoices = 32;
    caps->wNotes = 32;
    caps->wChannelMask = 0xFFFF;
    caps->dwSupport = MIDICAPS_VOLUME | MIDICAPS_LRVOLUME;
    return MMSYSERR_NOERROR;
}

MMRESULT TIMERAPI DevOpen(UINT_PTR* deviceHandle, UINT device, DWORD_PTR, DWORD_PTR, DWORD) {
    if (device >= kDeviceCount || !deviceHandle) {
        ++gBadCalls;
        return MMSYSERR_BADDEVICEID;
    }
    *deviceHandle = kDeviceHandleBase + device;
    // Counted only after the device number has been checked, since it is the index into the array.
    ++gOpens[device];
    return MMSYSERR_NOERROR;
}

MMRESULT TIMERAPI DevClose(UINT_PTR h) {
    if (!KnownHandle(h)) {
        ++gBadCalls;
        return MMSYSERR_INVALHANDLE;
    }
    ++gCloses[h - kDeviceHandleBase];
    return MMSYSERR_NOERROR;
}

MMRESULT TIMERAPI DevReset(UINT_PTR h) {
    if (!KnownHandle(h)) ++gBadCalls;
    return KnownHandle(h) ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;
}

// Called on the timer thread while playing.
MMRESULT TIMERAPI DevShortMsg(UINT_PTR h, DWORD message) {
    if (!KnownHandle(h)) {
        ++gBadCalls;
        return MMSYSERR_INVALHANDLE;
    }
    // The atomic step gives every message a slot of its own even if two threads send at once. The
    // count goes on rising past the capacity, so the quiet check at shutdown still works with a
    // full log.
    uint32_t i = gSentCount.fetch_add(1);
    if (i < kSentCapacity) gSent[i] = {h - kDeviceHandleBase, message, timeGetTime()};
    return MMSYSERR_NOERROR;
}

MMRESULT TIMERAPI DevGetVolume(UINT_PTR h, DWORD* volume) {
    if (!KnownHandle(h) || !volume) return MMSYSERR_INVALHANDLE;
    *volume = 0xFFFFFFFFu;
    return MMSYSERR_NOERROR;
}

MMRESULT TIMERAPI DevSetVolume(UINT_PTR h, DWORD) {
    return KnownHandle(h) ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;
}

// Each call must hand back the procedure it was given. The contract phase passed null to all
// eight, so the host's devices come into use from here on.
void RegisterDevices(const Api& api) {
    CHECK(api.RegisterCustomMidiOutGetNumDevsProc(DevGetNumDevs) == DevGetNumDevs);
    CHECK(api.RegisterCustomMidiOutGetDevCapsAProc(DevGetDevCaps) == DevGetDevCaps);
    CHECK(api.RegisterCustomMidiOutOpenProc(DevOpen) == DevOpen);
    CHECK(api.RegisterCustomMidiOutCloseProc(DevClose) == DevClose);
    CHECK(api.RegisterCustomMidiOutResetProc(DevReset) == DevReset);
    CHECK(api.RegisterCustomMidiOutShortMsgProc(DevShortMsg) == DevShortMsg);
    CHECK(api.RegisterCustomMidiOutGetVolumeProc(DevGetVolume) == DevGetVolume);
    CHECK(api.RegisterCustomMidiOutSetVolumeProc(DevSetVolume) == DevSetVolume);
}

// Copies the entries from a count taken earlier up to the present one. Both ends are capped: with
// 20000 messages sent and a start of 17000, both become 16384 and the result is empty.
std::vector<Sent> SentSince(uint32_t from) {
    uint32_t n = gSentCount.load();
    if (n > kSentCapacity) n = kSentCapacity;
    return std::vector<Sent>(gSent + (from < n ? from : n), gSent + n);
}

// ---- The host window ---------------------------------------------------------

HWND CreateHostWindow() {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TimerHostTestWindow";
    RegisterClassW(&wc);
    // A message-only window is never shown but can be posted to. The default window procedure is
    // enough, because Pump takes messages from the queue and examines them without dispatching
    // them.
    return CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance,
                           nullptr);
}

// Handles the thread's messages until `handle` says it is done or the time
// is up; false on time-out.
template <class F>
bool Pump(DWORD timeoutMs, F&& handle) {
    // The elapsed time is an unsigned difference, which stays right when the tick count wraps to
    // zero during the wait.
    const DWORD start = GetTickCount();
    for (;;) {
        MSG m;
        // The queue is emptied before the time is looked at, so even a time-out of zero handles
        // everything already waiting. Returning true from the handler ends the pump at once and
        // leaves later messages queued.
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
            if (handle(m)) return true;
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= timeoutMs) return false;
        // Sleeps until a new message arrives or the remaining time is up. Passing the remainder,
        // not the full time-out, keeps a stream of messages from extending the wait.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, timeoutMs - elapsed, QS_ALLINPUT);
    }
}

void Drain() {
    // A handler that is never done and no time to wait: discards what is queued and returns.
    Pump(0, [](const MSG&) { return false; });
}

// ---- Phase 3: playback ---------------------------------------------------------

struct Planned {
    // In ticks, which are milliseconds up to the tempo change and half milliseconds after it.
    int32_t tick;
    // A note with its port in the top byte, or an engine command, which has the highest bit set.
    uint32_t word;
    // Comes back as the lParam of WM_TAKENEVENT and so identifies the event it was stored with.
    uint32_t value;
};

constexpr uint32_t NoteOn(int port, int note) {
    // Port, velocity 100, note and status from the top byte down: NoteOn(1, 60) is 0x01643C90.
    return (uint32_t(port) << 24) | (100u << 16) | (uint32_t(note) << 8) | 0x90u;
}
// The same layout with a velocity of zero: NoteOff(1, 60) is 0x01003C80.
constexpr uint32_t NoteOff(int port, int note) {
    return (uint32_t(port) << 24) | (uint32_t(note) << 8) | 0x80u;
}

constexpr uint32_t kTempoFast = 250000;  // us per quarter: twice the 500000 that the tick rate below matches
constexpr int32_t kTempoTick = 800;
constexpr uint32_t kClickStatus = 0x99;  // note-on, channel 10
constexpr uint32_t kClickNote = 42;

// Plays a planned song through the host's devices while this thread handles the engine's messages.
// It then compares three records with the plan: the messages to the window, the words each device
// received, and the times at which they came.
void CheckPlayback(const Api& api, HWND window) {
    std::printf("playback\n");
    // Needed again because the contract phase ended with BeforeFreeDll.
    CHECK_EQ(api.InitializeDll(window), 1);
    RegisterDevices(api);
    // The library's total is the host's devices plus the system's. The host's come first, so
    // number 1 below is the second host device.
    CHECK_EQ(api.MidiOutGetNumDevs(), kDeviceCount + midiOutGetNumDevs());
    MIDIOUTCAPSA caps = {};
    CHECK_EQ(api.MidiOutGetDevCapsA(1, &caps, sizeof caps), MMSYSERR_NOERROR);
    CHECK(std::strcmp(caps.szPname, "Host synth 1") == 0);

    // 1000 ticks a second (tick = ms) with 2000 ticks a whole note: the
    // tempo model then matches 500000 us a quarter, and the buffered tempo
    // change to 250000 doubles the tick rate from its tick on.
    api.MidiMessage(TIMER_COMMAND(TIMER_CMD_TICK_RATE, 1000u << 8), 0);
    api.MidiMessage(TIMER_COMMAND(TIMER_CMD_TICKS_PER_WHOLE, 2000u << 8), 0);

    // Notes alternate between port 1 (host device 0) and port 2 (device 1),
    // 200 ticks apart before the tempo change and after it.
    std::vector<Planned> plan;
    // Every event gets a number of its own, from 1000 up, so a lost, repeated or swapped event
    // shows in the comparison.
    uint32_t value = 1000;
    for (int i = 0; i < 4; ++i) {
        // The first half: note-ons at 0, 200, 400 and 600, each lasting 100 ticks, on ports 1, 2,
        // 1, 2.
        plan.push_back({200 * i, NoteOn(1 + i % 2, 60 + i), value++});
        plan.push_back({200 * i + 100, NoteOff(1 + i % 2, 60 + i), value++});
    }
    // The change is an ordinary entry in the buffer, placed between the last note-off at 700 and
    // the next note-on at 1000.
    plan.push_back({kTempoTick, TIMER_COMMAND(TIMER_CMD_TEMPO, kTempoFast), value++});
    for (int i = 4; i < 8; ++i) {
        // With i from 4 to 7 the note-ons fall at 1000, 1200, 1400 and 1600, spaced in ticks just
        // as before the change.
        plan.push_back({kTempoTick + 200 * (i - 3), NoteOn(1 + i % 2, 60 + i), value++});
        plan.push_back({kTempoTick + 200 * (i - 3) + 100, NoteOff(1 + i % 2, 60 + i), value++});
    }

    CircularBuffer* play = api.AllocCircularBuffer(256);
    CHECK(play != nullptr);
    if (!play) return;
    for (const Planned& p : plan) {
        EventRecord e = {p.tick, p.word, 0, p.value, 0};
        api.PutEvent(play, &e);
        // The plan has 17 events and the buffer was asked for 256, so a failed put is an error,
        // not a full buffer.
        CHECK_EQ(play->PutFailed, 0);
    }

    // A WM_PERIOD already waiting in the queue when playback starts: the
    // engine sees it there and holds back its own until the host handles it.
    constexpr LPARAM kStaleMarker = 0x5EED;
    PostMessageW(window, WM_PERIOD, 0, kStaleMarker);
    // Marks where this run starts in the log, so whatever was sent earlier is left out.
    const uint32_t sentBefore = gSentCount.load();
    const uint32_t flags = TIMER_FLAG_ACCENT | TIMER_FLAG_BEAT_CLICKS;
    CHECK_EQ(api.StartTimer(1, 400, 100, 0, 0, window, play, flags, 0x6), 1);
    CHECK_EQ(api.IsPending_WM_PERIOD(play), 1);

    std::vector<std::pair<WPARAM, LPARAM>> taken;
    std::vector<LPARAM> periods;
    std::vector<MSG> tempoMessages;
    int emptyAfterLast = 0, staleSeen = 0;
    bool done = Pump(10000, [&](const MSG& m) {
        switch (m.message) {
            case WM_PERIOD:
                if (m.lParam == kStaleMarker)
                    ++staleSeen;
                else
                    periods.push_back(m.lParam);
                // Clears the mark for the stale message as well as for the engine's own. Without
                // this the engine would go on holding back, and the five periods expected below
                // would not arrive.
                api.SetPending_WM_PERIOD(play, 0);
                break;
            case WM_TAKENEVENT:
                taken.push_back({m.wParam, m.lParam});
                api.SetPending_WM_TAKENEVENT(play, 0);
                break;
            case WM_BUFFEREMPTY:
                // An empty report counts only once every planned event has been reported, so a
                // buffer that runs dry earlier does not end the playback too soon.
                if (taken.size() == plan.size()) ++emptyAfterLast;
                break;
            case WM_CHANGETIME:
            case WM_TEMPOMETER:
                tempoMessages.push_back(m);
                break;
        }
        // Play on a little after the last event so that clicks of the faster
        // tempo sound too.
        return emptyAfterLast >= 100;
    });
    // Must come before the drain and before the log is read, so that no further message or note
    // arrives while the results are being compared.
    api.StopTimer();
    CHECK(done);
    Drain();

    CHECK_EQ(staleSeen, 1);
    CHECK(periods.size() >= 5);
    for (size_t i = 1; i < periods.size(); ++i)
        if (periods[i] < periods[i - 1]) Fail(__FILE__, __LINE__, "WM_PERIOD went backwards");

    // Every event reported once, in buffer order, with its tick and value.
    CHECK_EQ(taken.size(), plan.size());
    // Bounded by both sizes, so a wrong count, already reported above, does not lead to reading
    // past the end of either list.
    for (size_t i = 0; i < taken.size() && i < plan.size(); ++i) {
        // The cast matters because both sides are widened to long long, and the wParam is
        // unsigned.
        CHECK_EQ(taken[i].first, uint32_t(plan[i].tick));
        CHECK_EQ(taken[i].second, plan[i].value);
    }
    // The single tempo event must produce exactly two messages, the time change first and then the
    // new tempo.
    CHECK_EQ(tempoMessages.size(), 2);
    if (tempoMessages.size() == 2) {
        CHECK_EQ(tempoMessages[0].message, WM_CHANGETIME);
        CHECK_EQ(tempoMessages[0].lParam, kTempoTick);
        CHECK_EQ(tempoMessages[1].message, WM_TEMPOMETER);
        CHECK_EQ(tempoMessages[1].wParam, TIMER_TEMPOMETER_TEMPO);
        CHECK_EQ(tempoMessages[1].lParam, kTempoFast);
    }

    // Each device received exactly its notes, in order, as whole words (the
    // port number still in the top byte, which a system device ignores);
    // the clicks went to the click port (the first port opened: port 1,
    // device 0).
    std::vector<Sent> sent = SentSince(sentBefore);
    // Separate lists per device, since each device's own order is what is compared. The note-on
    // times go into one common list, because the plan alternates between the devices.
    std::vector<DWORD> notes[kDeviceCount];
    std::vector<DWORD> noteOnTimes;
    int accents = 0, beats = 0, clicksElsewhere = 0;
    for (const Sent& s : sent) {
        DWORD status = s.message & 0xFF;
        // Compares the whole status byte. The clicks are note-ons too, but on another channel
        // (0x99), and so do not get among the song's notes.
        if ((status == 0x90 || status == 0x80) && s.device < kDeviceCount) {
            notes[s.device].push_back(s.message);
            if (status == 0x90) noteOnTimes.push_back(s.time);
        } else if (status == kClickStatus && ((s.message >> 8) & 0x7F) == kClickNote) {
            if (s.device != 0) ++clicksElsewhere;
            DWORD velocity = (s.message >> 16) & 0x7F;
            // Velocity tells the two kinds of click apart: 120 is the accent and 90 the ordinary
            // beat.
            if (velocity == 120) ++accents;
            if (velocity == 90) ++beats;
        }
    }
    for (UINT d = 0; d < kDeviceCount; ++d) {
        std::vector<DWORD> wanted;
        // Leaves out the tempo command by its highest bit and keeps the notes whose port is one
        // above the device number.
        for (const Planned& p : plan)
            if (!(p.word & 0x80000000u) && (p.word >> 24) == d + 1) wanted.push_back(p.word);
        if (notes[d] != wanted) {
            char text[32];
            std::string got, want;
            // The comma runs snprintf first and then yields the buffer, so each word is formatted
            // and appended in one expression.
            for (DWORD n : notes[d]) got += (std::snprintf(text, sizeof text, " %08lx", n), text);
            for (DWORD n : wanted) want += (std::snprintf(text, sizeof text, " %08lx", n), text);
            Fail(__FILE__, __LINE__, "device " + std::to_string(d) + " received" + got + "; wanted" + want);
        }
    }
    // Lower bounds only: how many clicks sound depends on how long playback ran on after the last
    // event.
    CHECK(accents >= 1);
    CHECK(beats >= 3);
    CHECK_EQ(clicksElsewhere, 0);

    // The tempo change re-timed the rest: the four notes after it span half
    // the time of the four before it (600 ms of song time, then 300 ms).
    CHECK_EQ(noteOnTimes.size(), 8);
    if (noteOnTimes.size() == 8) {
        // From the first to the fourth note-on is 600 ticks at one per millisecond, so about 600
        // ms. The second group also spans 600 ticks, but at two per millisecond, so about 300 ms.
        long before = long(noteOnTimes[3] - noteOnTimes[0]);
        long after = long(noteOnTimes[7] - noteOnTimes[4]);
        std::printf("  note-on spans: %ld ms before the tempo change, %ld ms after\n", before, after);
        // The limits leave room for a timer thread that is scheduled late.
        CHECK(before >= 500 && before <= 800);
        CHECK(after >= 200 && after <= 450);
        // The ratio is the real test of the tempo change: one half is expected and 35 to 65
        // percent accepted. A change that had no effect would give about 100 percent.
        CHECK(after * 100 >= before * 35 && after * 100 <= before * 65);
    }
    CHECK_EQ(api.FreeCircularBuffer(play), 0);
}

// ---- Phase 4: recording injected input -----------------------------------------

void CheckRecording(const Api& api, HWND window) {
    // Feeds input in through the library's own command, so the phase needs no input device. It
    // checks the recorded events and the rule that one announcement stands until the host has
    // handled it.
    std::printf("recording\n");
    CircularBuffer* play = api.AllocCircularBuffer(16);
    CircularBuffer* rec = api.AllocCircularBuffer(64);
    CHECK(play && rec);
    if (!play || !rec) return;
    // No input device, start at once, no window end, no timer.
    CHECK_EQ(api.StartRecord(0, window, play, rec, -1, -1, 0, 0), 1);

    // The message travels inside a command word and must come out in the record buffer as if a
    // device had sent it.
    auto inject = [&](uint32_t message) {
        api.MidiMessage(TIMER_COMMAND(TIMER_CMD_INJECT_INPUT, message), 0);
    };
    // Two notes, 60 and 62, each switched on and then off.
    const uint32_t played[] = {0x00643C90u, 0x00003C80u, 0x00503E90u, 0x00003E80u};
    for (uint32_t m : played) {
        inject(m);
        // Spaces the inputs out in time. Without it all four could fall on the same tick, and the
        // check that the last is later than the first would fail.
        Sleep(20);
    }

    // One WM_INPUTEVENT for the lot: the host has not handled the first.
    int inputEvents = 0;
    // Waits up to two seconds for the first announcement and stops at once when it comes.
    CHECK(Pump(2000, [&](const MSG& m) {
        if (m.message == WM_INPUTEVENT) ++inputEvents;
        return inputEvents > 0;
    }));
    // Then listens for another 50 ms. A second announcement in that time would raise the count to
    // 2 and fail the check.
    Pump(50, [&](const MSG& m) {
        if (m.message == WM_INPUTEVENT) ++inputEvents;
        return false;
    });
    CHECK_EQ(inputEvents, 1);

    std::vector<EventRecord> got;
    EventRecord e;
    while (api.GetEvent(rec, &e)) got.push_back(e);
    CHECK_EQ(got.size(), 4);
    for (size_t i = 0; i < got.size() && i < 4; ++i) {
        CHECK_EQ(got[i].ForwardMessage, played[i]);  // input port 0 in the top byte
        // Neighbouring events may share a tick; only the whole span has to move forward.
        if (i > 0) CHECK(got[i].Tick >= got[i - 1].Tick);
    }
    if (got.size() == 4) CHECK(got[3].Tick > got[0].Tick);

    // Handled: the next input is announced again.
    api.SetPending_WM_INPUTEVENT(rec, 0);
    inject(0x00407F90u);
    // Resetting the count after the injection loses nothing, because a posted message stays in the
    // queue until the next Pump takes it.
    inputEvents = 0;
    CHECK(Pump(2000, [&](const MSG& m) {
        if (m.message == WM_INPUTEVENT) ++inputEvents;
        return inputEvents > 0;
    }));
    // The loop above emptied the buffer, so this must be the message just injected.
    CHECK_EQ(api.GetEvent(rec, &e), 1);
    CHECK_EQ(e.ForwardMessage, 0x00407F90u);

    // Recording ends before the buffers are freed, because the engine was given both when it
    // started.
    api.StopRecord();
    CHECK_EQ(api.FreeCircularBuffer(play), 0);
    CHECK_EQ(api.FreeCircularBuffer(rec), 0);
}

}  // namespace

// Exit codes: 0 when every check passed, 1 when some failed, 2 when the library could not be
// loaded.
int main() {
    // Without buffering, the name of the phase is already out if the process is ended abruptly,
    // for instance by a crash.
    setvbuf(stdout, nullptr, _IONBF, 0);
    HWND window = CreateHostWindow();
    CHECK(window != nullptr);

    HMODULE dll = LoadLibraryW(L"TIMER.dll");
    if (!dll) {
        std::fprintf(stderr, "cannot load TIMER.dll (error %lu)\n", GetLastError());
        return 2;
    }
    Api api;
    CHECK(LoadApi(dll, api));
    CheckExportTable(dll);
    // The later phases call through the pointers found by name. With an export missing they would
    // jump to null, so a bad table skips them and the run goes on to the shutdown checks.
    if (gFailures == 0) {
        CheckStackContract(dll, api, window);
        // Throws away messages left by the contract phase, which had started the timer and
        // recording on this same window. Playback counts its messages exactly.
        Drain();
        CheckPlayback(api, window);
        CheckRecording(api, window);
    }

    // Shutdown: every device the library opened is closed, and unloading
    // leaves nothing behind that could still call into the library.
    std::printf("shutdown\n");
    CHECK_EQ(api.BeforeFreeDll(), 1);
    // Compared only after BeforeFreeDll, which is the last chance for the library to close what it
    // opened.
    for (UINT d = 0; d < kDeviceCount; ++d) CHECK_EQ(gOpens[d].load(), gCloses[d].load());
    CHECK_EQ(gBadCalls.load(), 0);
    // Taken after the library has shut down, as the mark that the count must not pass once the
    // library is gone.
    const uint32_t sentAtShutdown = gSentCount.load();
    CHECK(FreeLibrary(dll));
    // Shows that the module has really left the process. A reference still held somewhere would
    // keep it loaded even though FreeLibrary succeeded.
    CHECK(GetModuleHandleW(L"TIMER.dll") == nullptr);
    // Gives a timer that was left running 200 ms to fire. It would either raise the count of sent
    // messages or crash by calling into unmapped code.
    Pump(200, [](const MSG&) { return false; });
    CHECK_EQ(gSentCount.load(), sentAtShutdown);
    DestroyWindow(window);

    if (gFailures) {
        std::fprintf(stderr, "host_test: %d check(s) failed\n", gFailures);
        return 1;
    }
    std::printf("host_test: ok\n");
    return 0;
}
