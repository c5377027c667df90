// What the verbs share: the error line, the start positions, the input
// devices and the writable paths they are given.
#pragma once

#include <string>
#include <vector>

#include "smf_reader.h"

namespace timerhost {

constexpr int kExitError = 1;

// Prints "timerhost: MESSAGE" on stderr and returns kExitError.
int Fail(const std::string& message);

// Whether `path` can be written, or made in its directory.
bool CanWrite(const std::string& path);

// "17" or "17:3" (bar, beat), "1:05.3" (minutes, seconds, as the display
// shows them), or "12.5s" (seconds).
bool ParseStart(const std::string& text, const SmfFile& file, double* tick, std::string* error);

// Input devices, by number or name, checked against the devices the
// engine has.
bool CheckInputs(const std::vector<std::string>& given, std::vector<int>* inputs,
                 std::vector<std::string>* names, std::string* error);

}  // namespace timerhost
