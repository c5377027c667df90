# The Windows build, cross-compiled with MinGW-w64 (cmake/mingw-i686.cmake
# for 32-bit hosts, cmake/mingw-x86_64.cmake for 64-bit ones): TIMER.dll with
# its fixed export table, an import library for MinGW hosts, libtimer_sim.a
# (the engine on the simulated platform, statically, for hosts' own tests),
# and, where GoogleTest is found for the target, the unit tests, the win32
# platform's own tests and a host program that loads the DLL.  Test programs
# run under Wine (scripts/test-windows.sh).
#
# Included from the root CMakeLists.txt, which has globbed the portable core
# (simulated platform included) into TIMER_CORE_SOURCES and decided
# TIMER_TESTS.

set(TIMER_WIN32_DIR ${CMAKE_SOURCE_DIR}/platform/win32)
set(TIMER_OUT_DIR ${CMAKE_BINARY_DIR})
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${TIMER_OUT_DIR})
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${TIMER_OUT_DIR})

# platform/win32/TIMER.def is the 32-bit table: plain names and decorated
# aliases.  The x64 calling convention has one form and no decoration, so
# the 64-bit DLL exports the plain names alone, at the same ordinals.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TIMER_WIN32_DIR}/TIMER.def)
file(STRINGS ${TIMER_WIN32_DIR}/TIMER.def timer_def_lines REGEX "^[A-Za-z_][A-Za-z0-9_@]* = ")
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(TIMER_64BIT ON)
  set(TIMER_DEF ${TIMER_OUT_DIR}/TIMER.def)
  set(timer_def_text "LIBRARY TIMER.dll\nEXPORTS\n")
else()
  set(TIMER_64BIT OFF)
  set(TIMER_DEF ${TIMER_WIN32_DIR}/TIMER.def)
endif()
# The import library's table: dlltool -k, given "Name@N @ordinal" lines,
# makes stubs that a 32-bit caller's decorated references (_Name@N) resolve
# to and that import the plain name; 64-bit callers use the plain names.
set(timer_import_text "LIBRARY TIMER.dll\nEXPORTS\n")
foreach(line ${timer_def_lines})
  if(NOT line MATCHES "^([A-Za-z_][A-Za-z0-9_@]*) = ([A-Za-z0-9_]+)@([0-9]+) @([0-9]+)$")
    message(FATAL_ERROR "TIMER.def: cannot read \"${line}\"")
  endif()
  set(name ${CMAKE_MATCH_1})
  set(symbol ${CMAKE_MATCH_2})
  set(bytes ${CMAKE_MATCH_3})
  set(ordinal ${CMAKE_MATCH_4})
  if(name MATCHES "^_")
    # A decorated alias: 32-bit only.
  elseif(TIMER_64BIT)
    string(APPEND timer_def_text "${name} = ${symbol} @${ordinal}\n")
    string(APPEND timer_import_text "${name} @${ordinal}\n")
  else()
    string(APPEND timer_import_text "${symbol}@${bytes} @${ordinal}\n")
  endif()
endforeach()
if(TIMER_64BIT)
  file(CONFIGURE OUTPUT ${TIMER_DEF} CONTENT "${timer_def_text}")
endif()

file(GLOB TIMER_WIN32_SOURCES CONFIGURE_DEPENDS ${TIMER_WIN32_DIR}/*.cpp)
# The entry point belongs to TIMER.dll alone.
set(TIMER_DLL_MAIN ${CMAKE_SOURCE_DIR}/library/win32/dll_main.cpp)

# The simulated platform (and its installation, library/sim) stays out of
# TIMER.dll, which exports its table and nothing else; it goes into
# libtimer_sim.a and the test programs.
set(TIMER_SIM_SOURCES ${TIMER_CORE_SOURCES})
list(FILTER TIMER_SIM_SOURCES INCLUDE REGEX "/(platform|library)/sim/")
set(TIMER_ENGINE_SOURCES ${TIMER_CORE_SOURCES})
list(FILTER TIMER_ENGINE_SOURCES EXCLUDE REGEX "/(platform|library)/sim/")

add_library(timer_objects OBJECT ${TIMER_ENGINE_SOURCES} ${TIMER_WIN32_SOURCES})
target_include_directories(timer_objects PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
target_compile_definitions(timer_objects PRIVATE TIMER_BUILDING_LIBRARY)
target_link_libraries(timer_objects PUBLIC winmm)

# ---- TIMER.dll ----
# A module, so that the linker writes no import library of its own: the one
# it would write from TIMER.def has undecorated symbols that a host
# declaring the functions WINAPI cannot link against (see below).  The .def
# goes straight to the linker; no function carries __declspec(dllexport),
# which would add exports of the linker's choosing, and --kill-at is not
# used, since it would also strip the "@N" of the decorated aliases.
add_library(TIMER MODULE $<TARGET_OBJECTS:timer_objects> ${TIMER_DLL_MAIN})
target_include_directories(TIMER PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
set_target_properties(TIMER PROPERTIES PREFIX "" OUTPUT_NAME TIMER SUFFIX .dll LINK_DEPENDS ${TIMER_DEF})
target_link_options(TIMER PRIVATE -static ${TIMER_DEF})
target_link_libraries(TIMER PRIVATE winmm)

# ---- Import library for MinGW hosts ----
find_program(TIMER_DLLTOOL NAMES ${CMAKE_DLLTOOL} ${TIMER_MINGW_PREFIX}-dlltool REQUIRED)
set(TIMER_IMPORT_DEF ${TIMER_OUT_DIR}/TIMER-import.def)
set(TIMER_IMPORT_LIB ${TIMER_OUT_DIR}/libTIMER.dll.a)
file(CONFIGURE OUTPUT ${TIMER_IMPORT_DEF} CONTENT "${timer_import_text}")
if(TIMER_64BIT)
  set(timer_dlltool_kill)
else()
  set(timer_dlltool_kill -k)
endif()
add_custom_command(OUTPUT ${TIMER_IMPORT_LIB}
  COMMAND ${TIMER_DLLTOOL} -d ${TIMER_IMPORT_DEF} -D TIMER.dll -l ${TIMER_IMPORT_LIB} ${timer_dlltool_kill}
  DEPENDS ${TIMER_IMPORT_DEF}
  COMMENT "Import library libTIMER.dll.a")
add_custom_target(timer_import_lib ALL DEPENDS ${TIMER_IMPORT_LIB})
add_library(timer_import INTERFACE)
add_dependencies(timer_import timer_import_lib TIMER)
target_link_libraries(timer_import INTERFACE ${TIMER_IMPORT_LIB})
target_include_directories(timer_import INTERFACE ${CMAKE_SOURCE_DIR}/include)

# ---- libtimer_sim.a: the engine on the simulated platform ----
# The core with the native (win32) and simulated platforms, statically: a
# host's test program links it instead of the import library and calls
# TimerSimInstall() (timer_sim.h).  The unit tests use it too.
add_library(timer_static STATIC $<TARGET_OBJECTS:timer_objects> ${TIMER_SIM_SOURCES})
target_link_libraries(timer_static PUBLIC timer_objects)
target_include_directories(timer_static PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
set_target_properties(timer_static PROPERTIES OUTPUT_NAME timer_sim)

# The headers, the DLL, the import library, the export table and the
# simulation library, side by side.
install(TARGETS TIMER LIBRARY DESTINATION . RUNTIME DESTINATION .)
install(TARGETS timer_static ARCHIVE DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/include/timer.h ${CMAKE_SOURCE_DIR}/include/timer_sim.h ${TIMER_IMPORT_LIB}
              ${TIMER_DEF} DESTINATION .)

# ---- Tests ----
if(NOT TIMER_TESTS)
  return()
endif()

# Every test program reports a crash and exits non-zero (Wine's debugger is
# off while they run, and with it on a crash can end with exit code 0).
set(TIMER_CRASH_GUARD ${CMAKE_SOURCE_DIR}/tests/platform/win32/crash_guard.cpp)

# Unit tests that are not built for this platform, each with its reason.
set(TIMER_WIN32_SKIPPED_TESTS
  # std::aligned_alloc: MinGW's C library (msvcrt) has none.
  unit/solo/tick_alloc_test.cpp
  # The posix platform's timer and host window, and the same allocator.
  unit/solo/tick_nowait_test.cpp
  # The posix platform's timer and host window.
  unit/solo/polling_host_test.cpp)

file(GLOB TIMER_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/platform/*_test.cpp)
file(GLOB TIMER_TEST_SUPPORT CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
# The posix platform's own tests belong to the posix build.
list(FILTER TIMER_TEST_SOURCES EXCLUDE REGEX "/tests/platform/platform_posix[^/]*_test\\.cpp$")
foreach(skipped ${TIMER_WIN32_SKIPPED_TESTS})
  list(REMOVE_ITEM TIMER_TEST_SOURCES ${CMAKE_SOURCE_DIR}/tests/${skipped})
endforeach()

function(timer_win32_gtest name)
  add_executable(${name} ${ARGN} ${TIMER_TEST_SUPPORT} ${TIMER_CRASH_GUARD})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE timer_static GTest::gtest GTest::gtest_main)
  # Line tables only: nothing reads more of a test program's debug
  # information, and full information makes the build a sixth slower.
  target_compile_options(${name} PRIVATE -g1)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()

if(TIMER_TEST_SOURCES)
  timer_win32_gtest(timer_tests ${TIMER_TEST_SOURCES})
  # GoogleTest's header is half of each test file's compile time.
  target_precompile_headers(timer_tests PRIVATE <gtest/gtest.h> <atomic> <chrono> <thread> <vector>)
endif()

file(GLOB TIMER_SOLO_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/solo/*_test.cpp)
foreach(skipped ${TIMER_WIN32_SKIPPED_TESTS})
  list(REMOVE_ITEM TIMER_SOLO_TESTS ${CMAKE_SOURCE_DIR}/tests/${skipped})
endforeach()
foreach(src ${TIMER_SOLO_TESTS})
  get_filename_component(name ${src} NAME_WE)
  timer_win32_gtest(${name} ${src})
endforeach()

# The win32 platform itself, on the real system services.
file(GLOB TIMER_WIN32_TESTS_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/platform/win32/*_test.cpp)
list(REMOVE_ITEM TIMER_WIN32_TESTS_SOURCES ${CMAKE_SOURCE_DIR}/tests/platform/win32/host_test.cpp)
if(TIMER_WIN32_TESTS_SOURCES)
  timer_win32_gtest(win32_platform_tests ${TIMER_WIN32_TESTS_SOURCES})
  target_link_libraries(win32_platform_tests PRIVATE winmm)
endif()

# A host that loads TIMER.dll at run time and uses nothing but timer.h.
add_executable(host_test ${CMAKE_SOURCE_DIR}/tests/platform/win32/host_test.cpp ${TIMER_CRASH_GUARD})
target_include_directories(host_test PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(host_test PRIVATE winmm)
add_dependencies(host_test TIMER)
add_test(NAME host_test COMMAND host_test WORKING_DIRECTORY ${TIMER_OUT_DIR})
set_tests_properties(host_test PROPERTIES TIMEOUT 300)

# The C99 host, linked through the import library.
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/host/c_host_test.c)
  add_executable(c_host_test ${CMAKE_SOURCE_DIR}/tests/host/c_host_test.c ${TIMER_CRASH_GUARD})
  set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/host/c_host_test.c PROPERTIES LANGUAGE C)
  set_target_properties(c_host_test PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON)
  target_link_libraries(c_host_test PRIVATE timer_import)
  add_test(NAME c_host_test COMMAND c_host_test WORKING_DIRECTORY ${TIMER_OUT_DIR})
  set_tests_properties(c_host_test PROPERTIES TIMEOUT 120)
endif()
