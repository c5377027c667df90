# Cross-compiling the 64-bit Windows library with MinGW-w64 on Linux; its
# test programs run under 64-bit Wine (Debian keeps its loader out of PATH).
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(TIMER_MINGW_PREFIX x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
if(EXISTS /usr/lib/wine/wine64)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR wine64)
endif()
