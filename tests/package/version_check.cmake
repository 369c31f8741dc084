# Runs an installed package's version file as find_package(… ASKED) would
# and prints "compatible" or "incompatible".
# usage: cmake -DASKED=3.1 -DFILE=…/zelk-config-version.cmake -P version_check.cmake
set(PACKAGE_FIND_VERSION ${ASKED})
string(REPLACE "." ";" _parts ${ASKED})
list(LENGTH _parts PACKAGE_FIND_VERSION_COUNT)
list(APPEND _parts 0 0 0)
list(GET _parts 0 PACKAGE_FIND_VERSION_MAJOR)
list(GET _parts 1 PACKAGE_FIND_VERSION_MINOR)
list(GET _parts 2 PACKAGE_FIND_VERSION_PATCH)
set(CMAKE_SIZEOF_VOID_P 8)
include(${FILE})
if(PACKAGE_VERSION_COMPATIBLE AND NOT PACKAGE_VERSION_UNSUITABLE)
  message(NOTICE "compatible")
else()
  message(NOTICE "incompatible")
endif()
