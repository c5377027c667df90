// Short MIDI messages as the platform carries them: the length a status
// byte implies, and received bytes packed into one word.
#pragma once

#include <cstddef>
#include <cstdint>

namespace timer::posix::midi {

// Bytes of the short message whose status byte is given (1, 2 or 3); 0 for
// a byte that starts no short message (a data byte, 0xF0 and 0xF7).
constexpr uint32_t ShortMessageLength(uint32_t status) noexcept {
    status &= 0xFF;
    if (status < 0x80) return 0;
    if (status < 0xF0) return (status & 0xE0) == 0xC0 ? 2 : 3;  // 0xCn, 0xDn take one data byte
    switch (status) {
        case 0xF1:
        case 0xF3:
            return 2;
        case 0xF2:
            return 3;
        case 0xF0:
        case 0xF7:
            return 0;
        default:
            return 1;  // 0xF4-0xF6, real-time 0xF8-0xFF
    }
}

// Packs received bytes as the platform delivers them (status | d1 << 8 |
// d2 << 16); false for what is no complete short message (system-exclusive,
// a stray data byte, a wrong length).
inline bool PackShortMessage(const unsigned char* bytes, size_t size, uint32_t* packed) noexcept {
    if (size == 0) return false;
    const uint32_t n = ShortMessageLength(bytes[0]);
    if (n == 0 || n != size) return false;
    uint32_t m = bytes[0];
    if (n > 1) m |= uint32_t(bytes[1] & 0x7F) << 8;
    if (n > 2) m |= uint32_t(bytes[2] & 0x7F) << 16;
    *packed = m;
    return true;
}

}  // namespace timer::posix::midi
