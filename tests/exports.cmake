# The dynamic symbol table of the built library: the interface, nothing else
# of ours, the seven base-library symbols undefined, the SONAME.  readelf is
# the toolchain's (CMAKE_READELF), so a cross build checks its own library.
set(VEK_READELF "${CMAKE_READELF}")
if(NOT VEK_READELF)
  find_program(VEK_READELF NAMES readelf REQUIRED)
endif()

# Data object sizes that differ between targets.
include(CheckTypeSize)
set(CMAKE_EXTRA_INCLUDE_FILES pthread.h)
check_type_size(pthread_mutex_t VEK_SIZEOF_PTHREAD_MUTEX LANGUAGE C)
unset(CMAKE_EXTRA_INCLUDE_FILES)
if(NOT VEK_SIZEOF_PTHREAD_MUTEX)
  message(FATAL_ERROR "Cannot determine sizeof(pthread_mutex_t) for the export check")
endif()

set(VEK_EXPORTS_DIR ${CMAKE_CURRENT_SOURCE_DIR}/exports)
set(VEK_EXPECTED_SONAME libvek_linux_common.so.${PROJECT_VERSION_MAJOR})

add_test(NAME exports.interface_only
  COMMAND sh ${VEK_EXPORTS_DIR}/check_exports.sh ${VEK_READELF} $<TARGET_FILE:vek_linux_common>
          ${VEK_EXPECTED_SONAME} ${VEK_SIZEOF_PTHREAD_MUTEX} ${CMAKE_SIZEOF_VOID_P})

# The check itself must catch each kind of fault: a library built to have
# them all is rejected with every expected message.
add_library(vek_exports_bad SHARED ${VEK_EXPORTS_DIR}/bad_library.c)
target_link_libraries(vek_exports_bad PRIVATE vek_base_standin)
set_target_properties(vek_exports_bad PROPERTIES VERSION 1.0.0 SOVERSION 1)
add_test(NAME exports.check_rejects_faults
  COMMAND sh ${VEK_EXPORTS_DIR}/expect_rejected.sh ${VEK_EXPORTS_DIR}/bad_library.expected
          sh ${VEK_EXPORTS_DIR}/check_exports.sh ${VEK_READELF} $<TARGET_FILE:vek_exports_bad>
          ${VEK_EXPECTED_SONAME} ${VEK_SIZEOF_PTHREAD_MUTEX} ${CMAKE_SIZEOF_VOID_P})

set_tests_properties(exports.interface_only exports.check_rejects_faults PROPERTIES TIMEOUT 60)

# The peer kit: exactly the functions of its header, its SONAME, a
# dependency on the platform layer and none on the stand-in.
if(TARGET vek_peer)
  set(VEK_PEER_EXPECTED_SONAME libvek_peer.so.1)
  add_test(NAME exports.peer_interface_only
    COMMAND sh ${VEK_EXPORTS_DIR}/check_peer_exports.sh ${VEK_READELF} $<TARGET_FILE:vek_peer>
            ${PROJECT_SOURCE_DIR}/include/vek_peer.h ${VEK_PEER_EXPECTED_SONAME} ${VEK_EXPECTED_SONAME})
  # A kit built to have every fault the check looks for is rejected with
  # each expected message.
  add_library(vek_exports_bad_peer SHARED ${VEK_EXPORTS_DIR}/bad_peer_library.c)
  target_link_libraries(vek_exports_bad_peer PRIVATE vek_base_standin)
  set_target_properties(vek_exports_bad_peer PROPERTIES VERSION 1.0.0 SOVERSION 1)
  add_test(NAME exports.peer_check_rejects_faults
    COMMAND sh ${VEK_EXPORTS_DIR}/expect_rejected.sh ${VEK_EXPORTS_DIR}/bad_peer_library.expected
            sh ${VEK_EXPORTS_DIR}/check_peer_exports.sh ${VEK_READELF} $<TARGET_FILE:vek_exports_bad_peer>
            ${PROJECT_SOURCE_DIR}/include/vek_peer.h ${VEK_PEER_EXPECTED_SONAME} ${VEK_EXPECTED_SONAME})
  set_tests_properties(exports.peer_interface_only exports.peer_check_rejects_faults PROPERTIES TIMEOUT 60)
endif()
