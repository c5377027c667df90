// The old name of internal.h, kept while clock_timer.cpp and host_window.cpp
// still include it.
#pragma once

#include "platform/posix/internal.h"
