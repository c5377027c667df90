// The host's window: messages posted and peeked at through user32.
#include <windows.h>

#include "platform/win32/internal.h"

namespace timer::win32 {

// Tick: yes (PostMessageW never waits for the receiving thread).
void PostMessage(HWND window, uint32_t message, uint32_t wParam, uint32_t lParam) noexcept {
    ::PostMessageW(window, message, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam));
}

// Tick: yes.
void* BeginPosts(HWND /*window*/) noexcept {
    static char token;  // a batch that holds nothing
    return &token;
}

// Tick: yes.
void PostBatched(void* /*batch*/, HWND window, uint32_t message, uint32_t wParam, uint32_t lParam,
                 uint32_t /*timeMs*/) noexcept {
    PostMessage(window, message, wParam, lParam);
}

// Tick: yes.
void EndPosts(void* /*batch*/) noexcept {}

// Sees only the queue of the calling thread, as the system does.
bool IsMessageWaiting(HWND window, uint32_t message) noexcept {
    MSG m;
    return ::PeekMessageW(&m, window, message, message, PM_NOREMOVE) != FALSE;
}

}  // namespace timer::win32
