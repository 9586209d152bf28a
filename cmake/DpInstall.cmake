# The native install: the shared object as lib/libvantrel.so.<version> with
# its .so.0 and .so links, the headers in include/vantrel/, a pkg-config file
# and a CMake package. Nothing of Python: the wheel's files are the component
# "python", which a plain cmake --install leaves out.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(DP_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/vantrel)

target_include_directories(dataplane INTERFACE
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/vantrel>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS dataplane EXPORT vantrelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT native NAMELINK_COMPONENT native)
install(FILES
    ${PROJECT_SOURCE_DIR}/include/dataplane.h
    ${PROJECT_SOURCE_DIR}/include/vantrel/dataplane.hpp
    ${DP_GENERATED_INCLUDE_DIR}/dataplane_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vantrel COMPONENT native)

# pkg-config: paths relative to the file itself, so that the prefix given to
# cmake --install (or a DESTDIR) is the one the file names.
file(RELATIVE_PATH DP_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" DP_PC_TO_PREFIX "${DP_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vantrel.pc.in ${PROJECT_BINARY_DIR}/vantrel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vantrel.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT native)

# CMake package: find_package(vantrel CONFIG) gives vantrel::vantrel. Users of
# the shared object need nothing of the client library's CMake files.
install(EXPORT vantrelTargets NAMESPACE vantrel:: DESTINATION ${DP_INSTALL_CMAKEDIR}
  COMPONENT native)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vantrelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vantrelConfig.cmake INSTALL_DESTINATION ${DP_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vantrelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vantrelConfig.cmake ${PROJECT_BINARY_DIR}/vantrelConfigVersion.cmake
  DESTINATION ${DP_INSTALL_CMAKEDIR} COMPONENT native)
