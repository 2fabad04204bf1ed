# Install layout: the library with its SONAME links, the public header, a
# CMake package (vek::vek_linux_common) and a pkg-config file, in component
# "library"; the stand-in base library in component "standin" (in folders of
# its own, see standin/CMakeLists.txt); the tools in
# component "tools".  The rules for the targets themselves sit beside them in
# src/, standin/ and tools/.
include(CMakePackageConfigHelpers)

set(VEK_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vek_linux_common)

install(EXPORT vek_linux_common_targets
  NAMESPACE vek::
  FILE vek_linux_commonTargets.cmake
  DESTINATION ${VEK_CMAKE_PACKAGE_DIR}
  COMPONENT library)
install(EXPORT vek_base_standin_targets
  NAMESPACE vek::
  FILE vek_base_standinTargets.cmake
  DESTINATION ${VEK_CMAKE_PACKAGE_DIR}
  COMPONENT standin)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vek_linux_commonConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/vek_linux_commonConfig.cmake
  INSTALL_DESTINATION ${VEK_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/vek_linux_commonConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_BINARY_DIR}/package/vek_linux_commonConfig.cmake
  ${CMAKE_BINARY_DIR}/package/vek_linux_commonConfigVersion.cmake
  DESTINATION ${VEK_CMAKE_PACKAGE_DIR}
  COMPONENT library)

# The .pc files locate the prefix from their own place, so a tree installed
# with `cmake --install --prefix` elsewhere (or moved) still resolves.
set(VEK_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${VEK_PC_DIR}")
  set(VEK_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(VEK_PC_LIBDIR ${CMAKE_INSTALL_FULL_LIBDIR})
  set(VEK_PC_INCLUDEDIR ${CMAKE_INSTALL_FULL_INCLUDEDIR})
  set(VEK_PC_STANDIN_LIBDIR ${CMAKE_INSTALL_FULL_LIBDIR}/vek-base-standin)
  set(VEK_PC_STANDIN_INCLUDEDIR ${CMAKE_INSTALL_FULL_INCLUDEDIR}/vek-base-standin)
else()
  file(RELATIVE_PATH _vek_up /vek-root/${VEK_PC_DIR} /vek-root)
  string(REGEX REPLACE "/$" "" _vek_up "${_vek_up}")
  set(VEK_PC_PREFIX "\${pcfiledir}/${_vek_up}")
  set(VEK_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(VEK_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  set(VEK_PC_STANDIN_LIBDIR "\${prefix}/${VEK_STANDIN_LIBDIR}")
  set(VEK_PC_STANDIN_INCLUDEDIR "\${prefix}/${VEK_STANDIN_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/vek_linux_common.pc.in
  ${CMAKE_BINARY_DIR}/package/vek_linux_common.pc @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/vek_base_standin.pc.in
  ${CMAKE_BINARY_DIR}/package/vek_base_standin.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/vek_linux_common.pc DESTINATION ${VEK_PC_DIR} COMPONENT library)
install(FILES ${CMAKE_BINARY_DIR}/package/vek_base_standin.pc DESTINATION ${VEK_PC_DIR} COMPONENT standin)
