# The 32-bit Windows build, cross-compiled with MinGW-w64
# (cmake/mingw-i686.cmake): TIMER.dll with its fixed export table, an import
# library for MinGW hosts, the unit tests linked statically with the
# simulated platform, the win32 platform's own tests and a host program that
# loads the DLL.  Test programs run under Wine (scripts/test-windows.sh).
#
# Included from the root CMakeLists.txt, which has globbed the portable core
# (simulated platform included) into TIMER_CORE_SOURCES.

set(TIMER_WIN32_DIR ${CMAKE_SOURCE_DIR}/platform/win32)
set(TIMER_DEF ${TIMER_WIN32_DIR}/TIMER.def)
set(TIMER_OUT_DIR ${CMAKE_BINARY_DIR})
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${TIMER_OUT_DIR})
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${TIMER_OUT_DIR})

file(GLOB TIMER_WIN32_SOURCES CONFIGURE_DEPENDS ${TIMER_WIN32_DIR}/*.cpp)
list(REMOVE_ITEM TIMER_WIN32_SOURCES ${TIMER_WIN32_DIR}/dll_main.cpp)

# The simulated platform goes into the test programs only: TIMER.dll
# exports the table of TIMER.def and nothing else.
set(TIMER_SIM_SOURCES ${TIMER_CORE_SOURCES})
list(FILTER TIMER_SIM_SOURCES INCLUDE REGEX "/platform/sim/")
set(TIMER_ENGINE_SOURCES ${TIMER_CORE_SOURCES})
list(FILTER TIMER_ENGINE_SOURCES EXCLUDE REGEX "/platform/sim/")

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
add_library(TIMER MODULE $<TARGET_OBJECTS:timer_objects> ${TIMER_WIN32_DIR}/dll_main.cpp)
target_include_directories(TIMER PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
set_target_properties(TIMER PROPERTIES PREFIX "" OUTPUT_NAME TIMER SUFFIX .dll LINK_DEPENDS ${TIMER_DEF})
target_link_options(TIMER PRIVATE -static ${TIMER_DEF})
target_link_libraries(TIMER PRIVATE winmm)

# ---- Import library for MinGW hosts ----
# dlltool -k, given "Name@N @ordinal" lines, makes stubs that a caller's
# decorated references (_Name@N) resolve to and that import the plain name.
find_program(TIMER_DLLTOOL NAMES ${CMAKE_DLLTOOL} i686-w64-mingw32-dlltool REQUIRED)
set(TIMER_IMPORT_DEF ${TIMER_OUT_DIR}/TIMER-import.def)
set(TIMER_IMPORT_LIB ${TIMER_OUT_DIR}/libTIMER.dll.a)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TIMER_DEF})
file(STRINGS ${TIMER_DEF} timer_def_lines REGEX "^[A-Za-z][A-Za-z0-9_]* = ")
set(timer_import_text "LIBRARY TIMER.dll\nEXPORTS\n")
foreach(line ${timer_def_lines})
  if(line MATCHES "^([A-Za-z][A-Za-z0-9_]*) = ([A-Za-z0-9_]+@[0-9]+) @([0-9]+)$")
    string(APPEND timer_import_text "${CMAKE_MATCH_2} @${CMAKE_MATCH_3}\n")
  else()
    message(FATAL_ERROR "TIMER.def: cannot read \"${line}\"")
  endif()
endforeach()
file(CONFIGURE OUTPUT ${TIMER_IMPORT_DEF} CONTENT "${timer_import_text}")
add_custom_command(OUTPUT ${TIMER_IMPORT_LIB}
  COMMAND ${TIMER_DLLTOOL} -d ${TIMER_IMPORT_DEF} -D TIMER.dll -l ${TIMER_IMPORT_LIB} -k
  DEPENDS ${TIMER_IMPORT_DEF}
  COMMENT "Import library libTIMER.dll.a")
add_custom_target(timer_import_lib ALL DEPENDS ${TIMER_IMPORT_LIB})
add_library(timer_import INTERFACE)
add_dependencies(timer_import timer_import_lib TIMER)
target_link_libraries(timer_import INTERFACE ${TIMER_IMPORT_LIB})
target_include_directories(timer_import INTERFACE ${CMAKE_SOURCE_DIR}/include)

# The header, the DLL, the import library and the export table, side by side.
install(TARGETS TIMER LIBRARY DESTINATION . RUNTIME DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/include/timer.h ${TIMER_IMPORT_LIB} ${TIMER_DEF} DESTINATION .)

# ---- Tests ----
option(TIMER_WIN32_TESTS "Build the tests of the Windows build (needs GoogleTest built for this target)" ON)
if(NOT TIMER_WIN32_TESTS)
  return()
endif()

enable_testing()
find_package(GTest CONFIG REQUIRED)

# The core with the native (win32) and simulated platforms, for the tests.
add_library(timer_static STATIC $<TARGET_OBJECTS:timer_objects> ${TIMER_SIM_SOURCES})
target_link_libraries(timer_static PUBLIC timer_objects)
target_include_directories(timer_static PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})

# Every test program reports a crash and exits non-zero (Wine's debugger is
# off while they run, and with it on a crash can end with exit code 0).
set(TIMER_CRASH_GUARD ${CMAKE_SOURCE_DIR}/tests/platform/win32/crash_guard.cpp)

# Unit tests that are not built for this platform, each with its reason.
set(TIMER_WIN32_SKIPPED_TESTS
  # std::aligned_alloc: MinGW's C library (msvcrt) has none.
  unit/solo/tick_alloc_test.cpp
  # The posix platform's timer and host window, and the same allocator.
  unit/solo/tick_nowait_test.cpp)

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
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()

if(TIMER_TEST_SOURCES)
  timer_win32_gtest(timer_tests ${TIMER_TEST_SOURCES})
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
