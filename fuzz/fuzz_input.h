// Reads a fuzz input as a stream of small integers.  Past the end every
// read gives 0, so any input is a whole program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

    bool Done() const { return p_ >= end_; }

    uint8_t U8() { return p_ < end_ ? *p_++ : 0; }
    uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
    uint32_t U32() { return U16() | uint32_t{U16()} << 16; }
    int32_t I32() { return static_cast<int32_t>(U32()); }
    // 0 .. n-1 from one byte (n at most 256).
    uint32_t Below(uint32_t n) { return U8() % n; }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

// A broken invariant: print it and abort, so that the fuzzer keeps the input.
[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}
#define FUZZ_CHECK(cond)                  \
    do {                                  \
        if (!(cond)) ::fuzz::Fail(#cond); \
    } while (0)

}  // namespace fuzz
