// How the library's exports are defined.  On Windows the .def file names
// them; elsewhere they are the only symbols with default visibility.
#pragma once

#include "timer.h"

#if defined(_WIN32)
#define TIMER_EXPORT extern "C"
#else
#define TIMER_EXPORT extern "C" __attribute__((visibility("default")))
#endif
