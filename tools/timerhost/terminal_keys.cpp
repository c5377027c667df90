#include "terminal_keys.h"

#include <poll.h>
#include <unistd.h>

namespace timerhost {

TerminalKeys::TerminalKeys() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

TerminalKeys::~TerminalKeys() {
    if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
}

int TerminalKeys::ReadByte() {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (poll(&fd, 1, 0) != 1) return -1;
    unsigned char c = 0;
    return read(STDIN_FILENO, &c, 1) == 1 ? c : -1;
}

int TerminalKeys::Read() {
    if (!active_) return -1;
    const int c = ReadByte();
    if (c != 0x1B) return c;
    // A terminal writes an escape sequence at once; what is not an arrow
    // is dropped up to its final byte.  A terminal left in application
    // cursor mode sends ESC O D and ESC O C.
    int next = ReadByte();
    if (next != '[' && next != 'O') return next < 0 ? c : next;
    do {
        next = ReadByte();  // past the parameters to the final byte
    } while (next >= 0x20 && next < 0x40);
    return next == 'D' ? kLeft : next == 'C' ? kRight : Read();
}

}  // namespace timerhost
