# Cross-compiling the 32-bit Windows library with MinGW-w64 on Linux; its
# test programs run under (32-bit) Wine.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(TIMER_MINGW_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
