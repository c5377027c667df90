// Keys at the terminal while playing: stdin in raw mode (no line
// buffering, no echo) for as long as this lives, read without waiting.
// Without a terminal on stdin nothing changes.
#pragma once

#include <termios.h>

namespace timerhost {

class TerminalKeys {
public:
    TerminalKeys();
    ~TerminalKeys();
    TerminalKeys(const TerminalKeys&) = delete;
    TerminalKeys& operator=(const TerminalKeys&) = delete;

    bool Active() const { return active_; }
    // The arrow keys, which arrive as ESC [ D and ESC [ C.
    static constexpr int kLeft = 0x100, kRight = 0x101;
    // The next key pressed, or -1 when none waits.
    int Read();

private:
    int ReadByte();

    bool active_ = false;
    termios saved_{};
};

}  // namespace timerhost
