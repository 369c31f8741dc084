# The libraries as a package other programs build against:
# `cmake --install BUILD --prefix P` puts the public headers of utilz and
# loglib, their static archives, a CMake package (find_package(zelk CONFIG),
# targets zelk::utilz, zelk::loglib and zelk::loglib_generic) and pkg-config
# files under P. The programs ship as release artifacts, not this way.
include(CMakePackageConfigHelpers)

set(_zelk_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zelk)

# Installed under names of the family's own, not beside other "libutilz.a".
set_target_properties(utilz PROPERTIES OUTPUT_NAME zelk-utilz EXPORT_NAME utilz)
set_target_properties(loglib PROPERTIES OUTPUT_NAME zelk-loglib EXPORT_NAME loglib)

# Only the include/ folders: every header there includes only its siblings,
# the standard library, the system's and (generic.h) nlohmann-json's.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/utilz/include/ ${CMAKE_SOURCE_DIR}/loglib/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(TARGETS utilz loglib EXPORT zelk-targets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT zelk-targets NAMESPACE zelk:: DESTINATION ${_zelk_cmake_dir})

# loglib/generic.h compiles against nlohmann-json, and the archive holds
# code built with it, whose names carry the library's exact version: a
# consumer must find that version, or nothing of generic.h links. Offered
# when the build knows the version from the library's own package.
find_package(nlohmann_json CONFIG QUIET)
set(ZELK_JSON_VERSION "${nlohmann_json_VERSION}")
if(ZELK_JSON_VERSION)
  install(TARGETS loglib_generic EXPORT zelk-generic-targets)
  install(EXPORT zelk-generic-targets NAMESPACE zelk:: DESTINATION ${_zelk_cmake_dir})
else()
  message(STATUS "nlohmann-json has no CMake package here: the installed package offers no zelk::loglib_generic")
endif()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zelk-config.cmake.in
  ${CMAKE_BINARY_DIR}/package/zelk-config.cmake INSTALL_DESTINATION ${_zelk_cmake_dir})
# A release of the same major version keeps what the headers promise; a
# consumer asking for 3.1 accepts 3.1.2 and 3.4, never 2.x or 4.0.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/zelk-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/zelk-config.cmake ${CMAKE_BINARY_DIR}/package/zelk-config-version.cmake
  DESTINATION ${_zelk_cmake_dir})

# pkg-config: the files name the prefix relative to their own folder, so an
# installation under any --prefix (or a copy of it) holds. The archives are
# static, so each file requires what its archive links against (not
# Requires.private), and a plain --libs links.
file(RELATIVE_PATH ZELK_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" ZELK_PC_TO_PREFIX "${ZELK_PC_TO_PREFIX}")
foreach(_pc zelk-utilz zelk-loglib)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${_pc}.pc.in ${CMAKE_BINARY_DIR}/package/${_pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/package/${_pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
if(ZELK_JSON_VERSION)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/zelk-loglib-generic.pc.in ${CMAKE_BINARY_DIR}/package/zelk-loglib-generic.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/package/zelk-loglib-generic.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
