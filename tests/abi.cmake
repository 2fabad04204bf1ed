# The library's ABI against the description checked in for the target
# architecture (abi/, written by scripts/abi-baseline.sh), compared by
# abidiff: any change fails, additions too.
find_program(VEK_ABIDIFF abidiff)
set(VEK_ABI_DIR ${CMAKE_CURRENT_SOURCE_DIR}/abi)
set(VEK_ABI_BASELINE
  ${PROJECT_SOURCE_DIR}/abi/libvek_linux_common.so.${PROJECT_VERSION_MAJOR}.${CMAKE_SYSTEM_PROCESSOR}.abi)

# The peer kit's, beside it, where the kit is built.
set(VEK_PEER_ABI_BASELINE ${PROJECT_SOURCE_DIR}/abi/libvek_peer.so.1.${CMAKE_SYSTEM_PROCESSOR}.abi)

if(NOT VEK_ABIDIFF)
  # A missing tool is a failure to see, not a pass.
  add_test(NAME abi.matches_baseline
    COMMAND sh -c "echo 'abi: abidiff not found; install abigail-tools'; exit 1")
  if(TARGET vek_peer)
    add_test(NAME abi.peer_matches_baseline
      COMMAND sh -c "echo 'abi: abidiff not found; install abigail-tools'; exit 1")
  endif()
  return()
endif()

find_program(VEK_ABI_READELF NAMES readelf REQUIRED)

# The check itself must catch each kind of break: the library is built again
# from copies of its header, version script and sources with one deliberate
# change each, and the check must reject every build with abidiff's report
# of that change (tests/abi/<name>.expected).  abi.matches_baseline runs the
# same comparisons first (--sees), so a gate that no longer sees a break
# fails by itself, not only in the abi.rejects_* checks.
set(_vek_abi_sees "")
get_target_property(_vek_abi_sources vek_linux_common SOURCES)
find_package(Threads REQUIRED)

# vek_abi_break(NAME FILE OLD NEW [FILE OLD NEW...]): each FILE (relative to
# the source tree) is copied with OLD replaced by NEW; the header and the
# version script are copied as they are unless edited.
function(vek_abi_break name)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/abi_breaks/${name})
  set(sources ${_vek_abi_sources})
  set(edited "")
  # ARGV<n> keeps each argument whole (they hold semicolons).
  math(EXPR last "${ARGC} - 1")
  foreach(i RANGE 1 ${last} 3)
    math(EXPR j "${i} + 1")
    math(EXPR k "${i} + 2")
    set(file "${ARGV${i}}")
    set(old "${ARGV${j}}")
    set(new "${ARGV${k}}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${file})
    file(READ ${PROJECT_SOURCE_DIR}/${file} text)
    string(FIND "${text}" "${old}" at)
    if(at EQUAL -1)
      # The break no longer applies: fail the test that needs it, not the build.
      add_test(NAME abi.rejects_${name}
        COMMAND sh -c "echo 'abi: the deliberate change for ${name} no longer applies to ${file}'; exit 1")
      # No such build: the gate cannot show that it sees this break.
      set(_vek_abi_sees ${_vek_abi_sees} --sees ${VEK_ABI_DIR}/${name}.expected ${dir}/not-built PARENT_SCOPE)
      return()
    endif()
    string(REPLACE "${old}" "${new}" text "${text}")
    # Written through configure_file so that an unchanged copy keeps its time.
    file(WRITE ${dir}/edit.tmp "${text}")
    configure_file(${dir}/edit.tmp ${dir}/tree/${file} COPYONLY)
    list(APPEND edited ${file})
    list(FIND sources ${PROJECT_SOURCE_DIR}/${file} at)
    if(NOT at EQUAL -1)
      list(REMOVE_AT sources ${at})
      list(APPEND sources ${dir}/tree/${file})
    endif()
  endforeach()
  foreach(file include/vek_linux_common.h src/exports.map)
    if(NOT file IN_LIST edited)
      configure_file(${PROJECT_SOURCE_DIR}/${file} ${dir}/tree/${file} COPYONLY)
    endif()
  endforeach()

  set(target vek_abi_break_${name})
  add_library(${target} SHARED ${sources})
  target_include_directories(${target} PRIVATE ${dir}/tree/include ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${target} PRIVATE VEK_BUILDING_LIBRARY)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
  target_link_options(${target} PRIVATE -Wl,--version-script=${dir}/tree/src/exports.map)
  target_link_libraries(${target} PRIVATE Threads::Threads)
  # Same name and SONAME as the real library, so the report is about the break.
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME vek_linux_common
    LIBRARY_OUTPUT_DIRECTORY ${dir}/lib
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    LINK_DEPENDS ${dir}/tree/src/exports.map)

  add_test(NAME abi.rejects_${name}
    COMMAND sh ${PROJECT_SOURCE_DIR}/tests/exports/expect_rejected.sh ${VEK_ABI_DIR}/${name}.expected
            env READELF=${VEK_ABI_READELF}
            sh ${VEK_ABI_DIR}/check_abi.sh ${VEK_ABIDIFF} ${VEK_ABI_BASELINE} $<TARGET_FILE:${target}>)
  set(_vek_abi_sees ${_vek_abi_sees} --sees ${VEK_ABI_DIR}/${name}.expected $<TARGET_FILE:${target}> PARENT_SCOPE)
endfunction()

vek_abi_break(field_type include/vek_linux_common.h
  "    int32_t ipc_type;        /* type number"
  "    int64_t ipc_type;        /* type number")
vek_abi_break(removed_export src/exports.map
  "    get_sock_id;\n"
  "")
# The declaration and the definition change together, as a real edit would.
vek_abi_break(parameter_type
  include/vek_linux_common.h
  "VEK_API void set_device_type(int32_t type);"
  "VEK_API void set_device_type(int64_t type);"
  src/platform/device.cpp
  "extern \"C\" VEK_API void set_device_type(int32_t type) {"
  "extern \"C\" VEK_API void set_device_type(int64_t type) {")
vek_abi_break(added_export src/platform/device.cpp
  "extern \"C\" VEK_API int32_t get_device_type(void) {"
  "extern \"C\" VEK_API int32_t get_device_kind(void) {\n    return device_type;\n}\n\nextern \"C\" VEK_API int32_t get_device_type(void) {")

add_test(NAME abi.matches_baseline
  COMMAND env READELF=${VEK_ABI_READELF}
          sh ${VEK_ABI_DIR}/check_abi.sh ${VEK_ABIDIFF} ${VEK_ABI_BASELINE} $<TARGET_FILE:vek_linux_common>
          ${_vek_abi_sees})
set_tests_properties(abi.matches_baseline PROPERTIES TIMEOUT 120)
if(TARGET vek_peer)
  add_test(NAME abi.peer_matches_baseline
    COMMAND env READELF=${VEK_ABI_READELF}
            sh ${VEK_ABI_DIR}/check_abi.sh ${VEK_ABIDIFF} ${VEK_PEER_ABI_BASELINE} $<TARGET_FILE:vek_peer>)
  set_tests_properties(abi.peer_matches_baseline PROPERTIES TIMEOUT 120)
endif()

# The kit's baseline describes its types, not only its symbols: the kit built
# again from a copy of its header with one field of vek_peer_info widened
# must be rejected with abidiff's report of it.
if(TARGET vek_peer)
  set(_vek_peer_break ${CMAKE_CURRENT_BINARY_DIR}/abi_breaks/peer_field_type)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/vek_peer.h)
  file(READ ${PROJECT_SOURCE_DIR}/include/vek_peer.h _vek_peer_header)
  set(_vek_peer_old "    int32_t pid;          /* UNIX-domain")
  string(FIND "${_vek_peer_header}" "${_vek_peer_old}" _vek_at)
  if(_vek_at EQUAL -1)
    add_test(NAME abi.rejects_peer_field_type
      COMMAND sh -c "echo 'abi: the deliberate change for peer_field_type no longer applies to include/vek_peer.h'; exit 1")
  else()
    string(REPLACE "${_vek_peer_old}" "    int64_t pid;          /* UNIX-domain" _vek_peer_header "${_vek_peer_header}")
    file(WRITE ${_vek_peer_break}/edit.tmp "${_vek_peer_header}")
    configure_file(${_vek_peer_break}/edit.tmp ${_vek_peer_break}/tree/include/vek_peer.h COPYONLY)
    get_target_property(_vek_peer_sources vek_peer SOURCES)
    get_target_property(_vek_peer_source_dir vek_peer SOURCE_DIR)
    list(TRANSFORM _vek_peer_sources PREPEND ${_vek_peer_source_dir}/ REGEX "^[^/]")
    get_target_property(_vek_peer_link vek_peer LINK_LIBRARIES)
    add_library(vek_abi_break_peer_field_type SHARED ${_vek_peer_sources})
    # The edited header comes first; the kit's own folders after it.
    target_include_directories(vek_abi_break_peer_field_type BEFORE PRIVATE ${_vek_peer_break}/tree/include)
    target_include_directories(vek_abi_break_peer_field_type PRIVATE ${_vek_peer_source_dir} ${PROJECT_SOURCE_DIR}/src)
    target_compile_definitions(vek_abi_break_peer_field_type PRIVATE VEK_PEER_BUILDING_LIBRARY)
    target_compile_options(vek_abi_break_peer_field_type PRIVATE -fno-exceptions -fno-rtti)
    target_link_options(vek_abi_break_peer_field_type PRIVATE
      -Wl,--version-script=${_vek_peer_source_dir}/exports.map)
    target_link_libraries(vek_abi_break_peer_field_type PRIVATE ${_vek_peer_link})
    set_target_properties(vek_abi_break_peer_field_type PROPERTIES
      OUTPUT_NAME vek_peer
      LIBRARY_OUTPUT_DIRECTORY ${_vek_peer_break}/lib
      C_VISIBILITY_PRESET hidden
      CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON
      VERSION 1.0.0
      SOVERSION 1)
    add_test(NAME abi.rejects_peer_field_type
      COMMAND sh ${PROJECT_SOURCE_DIR}/tests/exports/expect_rejected.sh ${VEK_ABI_DIR}/peer_field_type.expected
              sh ${VEK_ABI_DIR}/check_abi.sh ${VEK_ABIDIFF} ${VEK_PEER_ABI_BASELINE}
              $<TARGET_FILE:vek_abi_break_peer_field_type>)
  endif()
endif()
