# Install layout of the peer kit, component "peer": libvek_peer.so.1 with its
# SONAME links, the header vek_peer.h, the pkg-config file vek_peer.pc (which
# requires vek_linux_common.pc) and the CMake target vek::vek_peer, which the
# package vek_linux_common gives as its component "peer".  The kit's pages go
# with it from man/.  Included after VekInstall.cmake, whose package folder
# and .pc locations it shares.
if(NOT TARGET vek_peer)
  return()
endif()

install(TARGETS vek_peer EXPORT vek_peer_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT peer NAMELINK_COMPONENT peer
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT peer)
# The target links vek::vek_linux_common, which the package's own targets
# file defines; the package's config file reads that one first.
install(EXPORT vek_peer_targets
  NAMESPACE vek::
  FILE vek_peerTargets.cmake
  DESTINATION ${VEK_CMAKE_PACKAGE_DIR}
  COMPONENT peer)

get_target_property(VEK_PEER_VERSION vek_peer VERSION)
configure_file(${CMAKE_CURRENT_LIST_DIR}/vek_peer.pc.in ${CMAKE_BINARY_DIR}/package/vek_peer.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/vek_peer.pc DESTINATION ${VEK_PC_DIR} COMPONENT peer)
