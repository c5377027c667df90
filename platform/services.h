// The services that each platform defines for its table, one for each
// entry of PlatformOps (engine/platform.h) that every platform fills with
// its own function, under the entry's name and with its meaning.  Each
// platform's internal.h includes this file inside its own namespace, after
// engine/platform.h: so it has no include guard and includes nothing.  A new
// service is a line here, its definition in each platform and a line in each
// platform.cpp's table.

// Clock and periodic timer (clock_timer.cpp).
uint32_t TimeGetTime() noexcept;
uint32_t TimeGetDevCaps(TimerCaps* caps) noexcept;
uint32_t TimeBeginPeriod(uint32_t periodMs) noexcept;
uint32_t TimeEndPeriod(uint32_t periodMs) noexcept;
uint32_t TimeSetEvent(uint32_t periodMs, uint32_t resolution, TimerCallback cb, uintptr_t user) noexcept;
uint32_t TimeKillEvent(uint32_t id) noexcept;
// The platform clock in microseconds (timeGetTime is its ms), and the
// arrival on that clock of the input message handled on the calling thread.
uint64_t TimeGetTimeUs() noexcept;
uint64_t InputArrivalUs() noexcept;
// Optional: a platform whose sends carry a time stamp takes the stamp of a
// tick's next sends here (0: the tick's own time).
void StampNextSends(uint64_t timeUs) noexcept;

// MIDI outputs (midi_out.cpp).
uint32_t MidiOutGetNumDevs() noexcept;
uint32_t MidiOutGetDevCaps(uintptr_t idOrHandle, MIDIOUTCAPSA* caps, uint32_t capsSize) noexcept;
uint32_t MidiOutOpen(uintptr_t* handle, uint32_t id, uintptr_t callback, uintptr_t instance,
                     uint32_t flags) noexcept;
uint32_t MidiOutClose(uintptr_t handle) noexcept;
uint32_t MidiOutReset(uintptr_t handle) noexcept;
uint32_t MidiOutShortMsg(uintptr_t handle, uint32_t message) noexcept;
uint32_t MidiOutGetVolume(uintptr_t handle, uint32_t* volume) noexcept;
uint32_t MidiOutSetVolume(uintptr_t handle, uint32_t volume) noexcept;
// Optional: a platform that cannot send system exclusive leaves it out of
// its table.
uint32_t MidiOutLongMsg(uintptr_t handle, const uint8_t* bytes, uint32_t length) noexcept;

// MIDI inputs (midi_in.cpp).
uint32_t MidiInGetNumDevs() noexcept;
uint32_t MidiInGetDevCaps(uintptr_t id, MIDIINCAPSA* caps, uint32_t capsSize) noexcept;
uint32_t MidiInOpen(uintptr_t* handle, uint32_t id, MidiInCallback cb, uintptr_t instance,
                    uint32_t flags) noexcept;
uint32_t MidiInStart(uintptr_t handle) noexcept;
uint32_t MidiInStop(uintptr_t handle) noexcept;
uint32_t MidiInReset(uintptr_t handle) noexcept;
uint32_t MidiInClose(uintptr_t handle) noexcept;

// Host window (host_window.cpp).
void PostMessage(HWND window, uint32_t message, uint32_t wParam, uint32_t lParam) noexcept;
bool IsMessageWaiting(HWND window, uint32_t message) noexcept;
// A tick's batch of posts: the window looked up once, each post stamped
// with the tick's time.  Optional: a platform that leaves them out of its
// table posts one at a time.
void* BeginPosts(HWND window) noexcept;
void PostBatched(void* batch, HWND window, uint32_t message, uint32_t wParam, uint32_t lParam,
                 uint32_t timeMs) noexcept;
void EndPosts(void* batch) noexcept;

// Pinned memory and records (memory.cpp).
uintptr_t MemAlloc(uint32_t size) noexcept;
void* MemLock(uintptr_t memory) noexcept;
void MemPin(void* address, uint32_t size) noexcept;
void MemUnpin(void* address, uint32_t size) noexcept;
void MemUnlock(uintptr_t memory) noexcept;
uintptr_t MemFree(uintptr_t memory) noexcept;
void* HeapAlloc(size_t size) noexcept;
void HeapFree(void* p) noexcept;
