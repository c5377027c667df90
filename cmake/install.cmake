# What `cmake --install` puts into the prefix on Linux: the public headers,
# libtimer.so with its SONAME, the host program (tools/timerhost adds its own
# rule), a CMake package (find_package(timer) gives timer::timer) and timer.pc.
include(CMakePackageConfigHelpers)

set(TIMER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/timer)
# Installed programs find the installed library next to them.
set(CMAKE_INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")

install(TARGETS timer EXPORT timerTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/timer.h ${CMAKE_SOURCE_DIR}/include/timer_sim.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT timerTargets NAMESPACE timer:: DESTINATION ${TIMER_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/timerConfig.cmake.in
  ${CMAKE_BINARY_DIR}/timerConfig.cmake INSTALL_DESTINATION ${TIMER_CMAKE_DIR})
# The ABI of timer.h changes only with the major version.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/timerConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/timerConfig.cmake ${CMAKE_BINARY_DIR}/timerConfigVersion.cmake
  DESTINATION ${TIMER_CMAKE_DIR})

# timer.pc finds the prefix from where it lies, so that it holds wherever
# `cmake --install --prefix` put it.
file(RELATIVE_PATH TIMER_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" TIMER_PC_TO_PREFIX "${TIMER_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/timer.pc.in ${CMAKE_BINARY_DIR}/timer.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/timer.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
