# Programs that use the library from outside, the way host processes do:
# a C11 program and a C++ program built against the public header alone,
# and a host that defines the seven base-library symbols itself.  Each
# checks what it relies on and exits nonzero when something does not hold;
# each test also wants the line a real run ends with, so that a runner or
# program that does nothing and exits 0 fails (tests/support/expect_line.sh).
set(_vek_expect_line sh ${CMAKE_CURRENT_SOURCE_DIR}/support/expect_line.sh)

add_executable(vek_header_c header_c/main.c)
target_link_libraries(vek_header_c PRIVATE vek_linux_common vek_base_standin)
# Plain ISO C11, and the header must keep to full prototypes.
set_target_properties(vek_header_c PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF)
target_compile_options(vek_header_c PRIVATE -Wstrict-prototypes -Wmissing-prototypes -Wold-style-definition)
add_test(NAME interface.header_c
  COMMAND ${_vek_expect_line} "VEKS: \\[INFO\\] header_c: [0-9]+ interface symbols linked$"
          ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:vek_header_c>)

add_executable(vek_header_cxx header_cxx/main.cpp)
target_link_libraries(vek_header_cxx PRIVATE vek_linux_common vek_base_standin)
add_test(NAME interface.header_cxx
  COMMAND ${_vek_expect_line} "VEKC: \\[INFO\\] header_cxx: [0-9]+ interface symbols linked$"
          ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:vek_header_cxx>)

# Linked with our library only: the host's definitions are the ones the
# library's undefined references bind to.
add_executable(vek_host_base host_base/main.c)
target_link_libraries(vek_host_base PRIVATE vek_linux_common)
add_test(NAME interface.host_base
  COMMAND ${_vek_expect_line} "^host_base: the library works with the host's own base symbols$"
          ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:vek_host_base>)

# Nothing of the stand-in may come into the host, not even indirectly.
if(CMAKE_READELF)
  set(_vek_readelf ${CMAKE_READELF})
else()
  find_program(_vek_readelf NAMES readelf REQUIRED)
endif()
add_test(NAME interface.host_base_needs_only_the_library
  COMMAND sh -c [=[
needed=$("$0" -d -W "$1" | grep '(NEEDED)') || exit 1
printf '%s\n' "$needed"
printf '%s\n' "$needed" | grep -q 'libvek_linux_common\.so\.11' && ! printf '%s\n' "$needed" | grep -q vek_base_standin
]=] ${_vek_readelf} $<TARGET_FILE:vek_host_base>)

set_tests_properties(interface.header_c interface.header_cxx interface.host_base
  interface.host_base_needs_only_the_library PROPERTIES TIMEOUT 60)
