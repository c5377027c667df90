// The notes sounding on one output handle, so that a reset can silence
// exactly those.
#pragma once

#include <atomic>
#include <cstdint>

namespace timer::posix::midi {

// Sounding notes of one output handle: bit (channel * 128 + note).  Any
// thread may note and release; Take hands back and clears one channel's.
class NoteSet {
public:
    // Tick: yes.
    void On(uint32_t channel, uint32_t note) noexcept {
        const uint32_t i = (channel & 15) * 128 + (note & 127);
        words_[i / 64].fetch_or(uint64_t{1} << (i % 64), std::memory_order_relaxed);
    }
    // Tick: yes.
    void Off(uint32_t channel, uint32_t note) noexcept {
        const uint32_t i = (channel & 15) * 128 + (note & 127);
        words_[i / 64].fetch_and(~(uint64_t{1} << (i % 64)), std::memory_order_relaxed);
    }
    // Word w (0 or 1) of the channel's 128 notes, cleared.  Tick: yes.
    uint64_t Take(uint32_t channel, uint32_t w) noexcept {
        return words_[(channel & 15) * 2 + (w & 1)].exchange(0, std::memory_order_relaxed);
    }
    void Clear() noexcept {
        for (auto& w : words_) w.store(0, std::memory_order_relaxed);
    }

private:
    std::atomic<uint64_t> words_[32] = {};
};

// Follows one packed message into the note set.  Tick: yes.
inline void TrackNote(NoteSet& notes, uint32_t message) noexcept {
    const uint32_t kind = message & 0xF0, ch = message & 0x0F;
    const uint32_t note = (message >> 8) & 0x7F, velocity = (message >> 16) & 0x7F;
    if (kind == 0x90 && velocity != 0) notes.On(ch, note);
    if (kind == 0x80 || (kind == 0x90 && velocity == 0)) notes.Off(ch, note);
}

// Calls emit(message) for everything that silences the device: on every
// channel but those of `skip` (bit n for channel n) sustain off, a note-off
// for each tracked note, All Sound Off and All Notes Off.  The tracked
// notes are cleared.  Tick: yes.
template <typename Emit>
void EmitSilence(NoteSet& notes, uint32_t skip, Emit&& emit) noexcept {
    for (uint32_t ch = 0; ch < 16; ++ch) {
        if (skip & (1u << ch)) continue;
        emit(0xB0 | ch | (64u << 8));  // sustain pedal off
        for (uint32_t w = 0; w < 2; ++w) {
            uint64_t bits = notes.Take(ch, w);
            while (bits) {
                const uint32_t note = w * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
                bits &= bits - 1;
                emit(0x80 | ch | (note << 8) | (64u << 16));
            }
        }
        emit(0xB0 | ch | (120u << 8));  // All Sound Off
        emit(0xB0 | ch | (123u << 8));  // All Notes Off
    }
}

}  // namespace timer::posix::midi
