# Frames on the wire: a live loopback capture decoded by the Wireshark
# dissector (tools/wireshark/vek_ipc.lua), and vek-ipc tap between a client
# of the library and a listener (tests/vek_ipc/traffic.sh).  tshark and
# tcpdump run on the build machine; in a cross build the tool and the test
# peer run under the emulator, as they would on the device.
if(VEK_BUILD_TOOLS AND EXISTS ${PROJECT_SOURCE_DIR}/tools/vek-ipc/CMakeLists.txt)
  add_executable(vek_ipc_traffic vek_ipc/traffic.cpp)
  target_link_libraries(vek_ipc_traffic PRIVATE vek_linux_common vek_base_standin vek_test_peer)

  string(JOIN " " _vek_traffic_runner ${CMAKE_CROSSCOMPILING_EMULATOR})
  function(vek_traffic_check name)
    add_test(NAME vek_ipc.${name}
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/vek_ipc/traffic.sh $<TARGET_FILE:vek-ipc>
              $<TARGET_FILE:vek_ipc_traffic> ${PROJECT_SOURCE_DIR}/tools/wireshark/vek_ipc.lua ${ARGN})
    set_tests_properties(vek_ipc.${name} PROPERTIES
      TIMEOUT 180 SKIP_RETURN_CODE 77 ENVIRONMENT "VEK_IPC_RUN=${_vek_traffic_runner}")
  endfunction()
  vek_traffic_check(capture.tcp capture)
  vek_traffic_check(tap.unix tap-unix)
  vek_traffic_check(tap.tcp tap-tcp)
  vek_traffic_check(tap.unreachable tap-unreachable)
  vek_traffic_check(tap.cut_frame tap-cut-frame)
  vek_traffic_check(tap.garbage tap-garbage)
  vek_traffic_check(tap.slow_capture tap-slow-capture)
  vek_traffic_check(tap.capture_safety tap-capture-safety)
  vek_traffic_check(tap.file_size tap-file-size)
  vek_traffic_check(tap.many_connections tap-many-connections)
  vek_traffic_check(tap.limits tap-limits)
  vek_traffic_check(listen.stalled_peer listen-stalled-peer)

  # How the capture addresses connections, from the tool's own capture writer.
  add_executable(vek_ipc_capture_addressing vek_ipc/capture_addressing.cpp
                 ${PROJECT_SOURCE_DIR}/tools/vek-ipc/pcap_writer.cpp)
  target_include_directories(vek_ipc_capture_addressing PRIVATE ${PROJECT_SOURCE_DIR}/tools/vek-ipc)
  target_link_libraries(vek_ipc_capture_addressing PRIVATE GTest::gtest_main)
  gtest_discover_tests(vek_ipc_capture_addressing TEST_PREFIX vek_ipc. DISCOVERY_TIMEOUT 60)

  # Help, usage errors and an unwritable capture, through the tool's shared checks.
  function(vek_tap_expect name)
    add_test(NAME vek_ipc.${name}
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/vek_ipc/checks.sh $<TARGET_FILE:vek-ipc> expect ${ARGN})
    set_tests_properties(vek_ipc.${name} PROPERTIES
      TIMEOUT 60 ENVIRONMENT "VEK_IPC_RUN=${_vek_traffic_runner}")
  endfunction()
  vek_tap_expect(help.tap 0 "^usage: vek-ipc tap FAMILY" tap --help)
  vek_tap_expect(usage.tap_without_listener 2 "wants the real listener: --to-id/--to-name" tap client)
  vek_tap_expect(usage.tap_to_itself 2 "the tap would forward to itself" tap client --id same --to-id same)
  vek_tap_expect(usage.tap_to_addr_without_port 2 "--to-addr needs --to-port" tap client --to-id x --to-addr 127.0.0.1)
  vek_tap_expect(usage.tap_both_listeners 2 "wants the real listener" tap client --to-id x --to-port 7000)
  vek_tap_expect(usage.tap_width 2 "--width wants a whole number from 8 to 512" tap client --to-id x --width 4)
  vek_tap_expect(tap.capture_unwritable 1 "^vek-ipc tap: cannot write the capture /nonexistent/x.pcap: No such file or directory$"
    tap client --id capfail --to-id nobody --pcap /nonexistent/x.pcap)
  vek_tap_expect(usage.tap_async_over_tcp 2 "async-client family is UNIX-domain only" tap async-client --name c --to-port 7000)
endif()
