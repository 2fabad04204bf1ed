# The vek-ipc tool: its demo, usage errors, unreachable peers, and listeners
# run in the background beside a sender (tests/vek_ipc/checks.sh).
if(VEK_BUILD_TOOLS)
  # The summary line only a demo that sent and got back its messages prints.
  add_test(NAME vek_ipc.demo
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/support/expect_line.sh "^  all [0-9]+ messages came back intact$"
            ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:vek-ipc> demo)
  set_tests_properties(vek_ipc.demo PROPERTIES TIMEOUT 120)

  # A cross build runs the tool under its emulator.
  string(JOIN " " _vek_ipc_runner ${CMAKE_CROSSCOMPILING_EMULATOR})
  function(vek_ipc_check name)
    add_test(NAME vek_ipc.${name}
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/vek_ipc/checks.sh $<TARGET_FILE:vek-ipc> ${ARGN})
    set_tests_properties(vek_ipc.${name} PROPERTIES
      TIMEOUT 120 SKIP_RETURN_CODE 77 ENVIRONMENT "VEK_IPC_RUN=${_vek_ipc_runner}")
  endfunction()

  vek_ipc_check(help expect 0 "^usage: vek-ipc COMMAND" --help)
  vek_ipc_check(help.listen expect 0 "^usage: vek-ipc listen FAMILY" listen --help)
  vek_ipc_check(help.send expect 0 "^usage: vek-ipc send TYPE PAYLOAD" send 1 --help)
  vek_ipc_check(help.demo expect 0 "^usage: vek-ipc demo" demo --help)
  # Both helps warn that type numbers and port identifiers are two numberings.
  vek_ipc_check(help.send_numberings expect 0 "not the port identifiers" send --help)
  vek_ipc_check(help.listen_numberings expect 0 "not the channel type numbers" listen --help)
  vek_ipc_check(version version ${PROJECT_VERSION} ${PROJECT_VERSION_MAJOR})

  vek_ipc_check(usage.no_command expect 2 "^vek-ipc: no command given")
  vek_ipc_check(usage.unknown_command expect 2 "^vek-ipc: unknown command 'frobnicate'" frobnicate)
  vek_ipc_check(usage.unknown_type_number expect 2 "unknown type 8 " send 8 "hello there")
  vek_ipc_check(usage.type_zero expect 2 "unknown type 0 " send 0 "hello there")
  vek_ipc_check(usage.unknown_type_name expect 2 "unknown type 'VEKX_SYNC'" send VEKX_SYNC "hello there")
  vek_ipc_check(usage.payload_too_short expect 2 "payload too short: 4 bytes" send 1 abcd)
  vek_ipc_check(usage.payload_too_large payload-too-large)
  vek_ipc_check(usage.odd_hex expect 2 "odd number of digits" send 1 --hex 0102030405f)
  vek_ipc_check(usage.missing_payload expect 2 "wants TYPE and PAYLOAD" send 1)
  vek_ipc_check(usage.unquoted_payload expect 2 "wants one PAYLOAD.( quote text with spaces) \\(2 words follow TYPE\\)" send 1 hello world)
  # The command line is sound; the file is not there: a runtime failure.
  vek_ipc_check(payload_file_missing expect 1 "^vek-ipc send: cannot read payload file /nonexistent/vek-ipc-payload: No such file or directory$"
                send 1 @/nonexistent/vek-ipc-payload)
  vek_ipc_check(usage.unknown_option expect 2 "unknown option --frob" send 1 "hello there" --frob)
  vek_ipc_check(usage.option_without_value expect 2 "option --wait needs a value" send 1 "hello there" --wait)
  vek_ipc_check(usage.flag_with_value expect 2 "option --tcp takes no value" send 1 "hello there" --tcp=1)
  # Every word after "--" is positional, one that begins with a dash too.
  vek_ipc_check(usage.words_after_dashes expect 2 "payload too short: 4 bytes" send 1 -- -abc)
  vek_ipc_check(usage.bad_wait expect 2 "--wait wants a whole number" send 1 "hello there" --wait soon)
  vek_ipc_check(usage.port_without_tcp expect 2 "--port need --tcp" send 1 "hello there" --port 7000)
  vek_ipc_check(usage.port_out_of_range expect 2 "--port wants a whole number from 1 to 65535" send 1 "hello there" --tcp --port 65536)
  vek_ipc_check(usage.bad_addr expect 2 "--addr wants an IPv4 address" send 1 "hello there" --tcp --addr 300.1.1.1)
  vek_ipc_check(usage.async_over_tcp expect 2 "type 7 is UNIX-domain only" send 7 "hello there" --tcp --name c1)
  vek_ipc_check(usage.device_needs_name expect 2 "VEKD_DEVICE needs --name" send 5 "hello there")
  vek_ipc_check(usage.long_sock_id expect 2 "longer than 19 characters" send 1 "hello there" --id 12345678901234567890)
  vek_ipc_check(usage.unknown_family expect 2 "unknown channel family 'daemon'" listen daemon)
  vek_ipc_check(usage.listen_device_needs_name expect 2 "the device family needs --name" listen device)
  vek_ipc_check(usage.listen_async_over_tcp expect 2 "async-client family is UNIX-domain only" listen async-client --tcp)
  vek_ipc_check(usage.demo_arguments expect 2 "takes no arguments" demo now)
  vek_ipc_check(usage.bad_read_wait expect 2 "--read-wait wants ticks or poll, not 'fast'" send 1 "hello there" --read-wait fast)
  # The poll pass, then the ticks pass, and the times of both side by side.
  vek_ipc_check(demo.read_wait_poll expect 0 "^    ticks: [0-9]" demo --read-wait poll)

  vek_ipc_check(unreachable.unix unreachable-unix)
  vek_ipc_check(unreachable.tcp unreachable-tcp)
  vek_ipc_check(listen.unix listen-unix)
  vek_ipc_check(listen.tcp listen-tcp)
  vek_ipc_check(listen.read_wait_poll listen-poll)
  vek_ipc_check(listen.stats listen-stats)
  # The other uid gets its own copy of the tool and its libraries, since it
  # may not be able to reach the build tree.
  vek_ipc_check(listen.rejects_unknown_user listen-rejects
                $<TARGET_SONAME_FILE:vek_linux_common> $<TARGET_SONAME_FILE:vek_base_standin>
                $<TARGET_SONAME_FILE:vek_peer>)
  # A squatter under the unprivileged account squatter: at the listener
  # path, in the way of a listener, and where the tap writes its capture.
  foreach(check trust-listener trust-path tap-force)
    string(REPLACE "-" "_" test_name ${check})
    vek_ipc_check(${test_name} ${check}
                  $<TARGET_SONAME_FILE:vek_linux_common> $<TARGET_SONAME_FILE:vek_base_standin>
                  $<TARGET_SONAME_FILE:vek_peer>)
    set_tests_properties(vek_ipc.${test_name} PROPERTIES FIXTURES_REQUIRED vek_squatter_user)
  endforeach()
endif()
