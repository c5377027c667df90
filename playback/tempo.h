// The tempo and meter model: commands 0x87, 0x88, 0x89, 0x9D and 0x93.
#pragma once

#include <cstdint>

namespace timer {

void SetTickRateCommand(uint32_t word) noexcept;          // 0x87
void SetTicksPerWholeCommand(uint32_t word) noexcept;     // 0x88
void TempoChange(uint32_t word, int32_t value) noexcept;  // 0x89, 0x9D
void MeterChange(uint32_t word, int32_t value) noexcept;  // 0x93

}  // namespace timer
