# What the MinGW-w64 toolchain files share; they set TIMER_MINGW_PREFIX and
# CMAKE_SYSTEM_PROCESSOR first.  The posix thread model is needed: the win32
# one has no std::thread or std::mutex.  Everything links statically so that
# the DLL and the test programs need nothing beyond the system's own DLLs.
# Test programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${TIMER_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TIMER_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TIMER_MINGW_PREFIX}-windres)
set(CMAKE_AR ${TIMER_MINGW_PREFIX}-gcc-ar-posix CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${TIMER_MINGW_PREFIX}-gcc-ranlib-posix CACHE FILEPATH "ranlib")
set(CMAKE_DLLTOOL ${TIMER_MINGW_PREFIX}-dlltool CACHE FILEPATH "dlltool")
set(CMAKE_OBJDUMP ${TIMER_MINGW_PREFIX}-objdump CACHE FILEPATH "objdump")

set(CMAKE_FIND_ROOT_PATH /usr/${TIMER_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages built for this target (GoogleTest) are found through
# CMAKE_PREFIX_PATH outside the root path as well.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
