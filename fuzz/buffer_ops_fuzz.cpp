// Every buffer export in any order, on buffers of any size, with the
// values the host may pass: live buffers, null, null out-pointers, any
// direction and flag values.  Freed buffers are not passed again: the
// library does not check buffer addresses, and a host must not reuse one.
// After each operation the header must still describe a sane ring.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "timer.h"
#include "timer_sim.h"

namespace {

constexpr int kSlots = 4;

void CheckHeader(const CircularBuffer* b) {
    if (!b) return;
    FUZZ_CHECK(b->StoredCount == b->ForwardCount + b->BackwardCount);
    FUZZ_CHECK(b->StoredCount <= b->Capacity);
    FUZZ_CHECK(b->DataEnd == b->DataStart + b->Capacity);
    FUZZ_CHECK(b->SideLimit == b->Capacity / 4 && b->HistoryLimit == b->Capacity / 3);
    FUZZ_CHECK(b->PutFailed <= 1);
    if (b->Capacity == 0) return;
    FUZZ_CHECK(b->ForwardEnd >= b->DataStart && b->ForwardEnd < b->DataEnd);
    FUZZ_CHECK(b->BackwardEnd >= b->DataStart && b->BackwardEnd < b->DataEnd);
    FUZZ_CHECK(!b->Cursor || (b->Cursor >= b->DataStart && b->Cursor < b->DataEnd));
}

// Slots whose block size still fits in 32 bits: more must be refused.
constexpr uint32_t kMaxCapacity = 0xFFFFFFFFu / sizeof(EventRecord);

// Sizes: mostly small, so that rings fill and wrap; sometimes a large one
// and sometimes one too large, which must be refused.  Sizes in between
// (blocks of hundreds of megabytes up to 4 GB) are left out: they would only
// hit the fuzzer's memory limit.
UINT Capacity(fuzz::Input& in) {
    switch (in.Below(8)) {
        case 0:
            return in.U16();
        case 1:
            return kMaxCapacity + 1 + in.U32() % (0xFFFFFFFFu - kMaxCapacity);
        default:
            return in.U8() % 48;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    // Buffers need the sim only for their memory: installed once, which
    // saves resetting the whole engine on every run.
    static const bool installed = (TimerSimInstall(), true);
    (void)installed;
    TimerSimFailPinnedAllocAfter(-1);
    const uint32_t blocksBefore = TimerSimPinnedBlocks();
    CircularBuffer* bufs[kSlots] = {};
    int ops = 0;
    while (!in.Done() && ++ops < 4000) {
        const uint8_t op = in.U8();
        // Slot kSlots stands for a null buffer.
        const uint32_t slot = in.Below(kSlots + 1);
        CircularBuffer* b = slot < kSlots ? bufs[slot] : nullptr;
        EventRecord e{};
        EventRecord* out = (op & 0x80) ? nullptr : &e;
        switch (op & 0x1F) {
            case 0:
                if (slot < kSlots && !b) {
                    const UINT count = Capacity(in);
                    bufs[slot] = AllocCircularBuffer(count);
                    FUZZ_CHECK(!bufs[slot] || bufs[slot]->Capacity == count);
                    FUZZ_CHECK(count <= kMaxCapacity || !bufs[slot]);
                }
                break;
            case 1:
                FreeCircularBuffer(b);
                if (slot < kSlots) bufs[slot] = nullptr;
                break;
            case 2:
                FUZZ_CHECK(ClearCircularBuffer(b) == b);
                break;
            case 3:
                IsBufFull(b);
                break;
            case 4:
                IsBufEmpty(b);
                break;
            case 5:
            case 6:
            case 7: {
                e.Tick = in.I32();
                e.ForwardMessage = in.U32();
                e.BackwardMessage = in.U32();
                e.ForwardValue = in.U32();
                e.BackwardValue = in.U32();
                PutEvent(b, out);
                break;
            }
            case 8:
                // The event taken may be put straight back from its own copy.
                if (b && b->Capacity > 0 && in.U8() & 1) {
                    PutEvent(b, b->DataStart + in.U32() % b->Capacity);
                } else {
                    GetEvent(b, out);
                }
                break;
            case 9:
                GetEvent(b, out);
                break;
            case 10:
                GetNextTime(b, out);
                break;
            case 11:
                GetLastPutTime(b);
                break;
            case 12:
                GetLastPutEvent(b, out);
                break;
            case 13:
                ChangeDir(b);
                break;
            case 14:
                CBufGetDir(b);
                break;
            case 15: {
                static const int32_t kDirs[] = {1, -1, 0, INT32_MIN, INT32_MAX};
                const uint32_t pick = in.Below(6);
                CBufSetDir(b, pick < 5 ? kDirs[pick] : in.I32());
                break;
            }
            case 16:
                IsPending_WM_PERIOD(b);
                IsPending_WM_TAKENEVENT(b);
                IsPending_WM_INPUTEVENT(b);
                break;
            case 17:
                SetPending_WM_PERIOD(b, in.I32());
                break;
            case 18:
                SetPending_WM_TAKENEVENT(b, in.I32());
                break;
            case 19:
                SetPending_WM_INPUTEVENT(b, in.I32());
                break;
            case 20:
                // Pinned allocations that fail part-way through an allocation.
                TimerSimFailPinnedAllocAfter(static_cast<int8_t>(in.U8()) % 4);
                break;
            default:
                // Fill: many puts in one step, so that rings wrap quickly.
                if (b) {
                    const uint32_t n = in.U8();
                    for (uint32_t i = 0; i < n; ++i) {
                        e.Tick = static_cast<int32_t>(i);
                        PutEvent(b, &e);
                    }
                }
                break;
        }
        if (slot < kSlots) CheckHeader(bufs[slot]);
    }
    for (CircularBuffer*& b : bufs) FreeCircularBuffer(b);
    TimerSimFailPinnedAllocAfter(-1);
    FUZZ_CHECK(TimerSimPinnedBlocks() == blocksBefore);
    return 0;
}
