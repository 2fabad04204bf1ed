# The field harness: a channel through the faults a device meets, each run
# judged by its closing "N passed, N failed" line and its exit status.
add_executable(vek_field field/field_harness.cpp field/kit_daemon_run.cpp field/lossy_link.cpp)
target_link_libraries(vek_field PRIVATE vek_linux_common vek_peer vek_base_standin vek_test_peer)

set(_vek_field_faults stall refused killed signals listener)
foreach(fault ${_vek_field_faults})
  foreach(transport unix tcp)
    add_test(NAME field.${fault}.${transport} COMMAND vek_field ${fault} ${transport})
    set_tests_properties(field.${fault}.${transport} PROPERTIES
      TIMEOUT 90 PASS_REGULAR_EXPRESSION "\n[0-9]+ passed, 0 failed\n" FAIL_REGULAR_EXPRESSION "FAILED")
    # The signal runs keep a timer firing every 100 µs at both ends and judge
    # that no frame waited past the reader's 100 ms: beside a whole suite on
    # every core they would be judging the machine's load, so they run alone.
    if(fault STREQUAL "signals")
      set_tests_properties(field.${fault}.${transport} PROPERTIES RUN_SERIAL TRUE)
    endif()
  endforeach()
endforeach()
foreach(percent 3 10 30)
  add_test(NAME field.lossy.${percent} COMMAND vek_field lossy ${percent})
  set_tests_properties(field.lossy.${percent} PROPERTIES
    TIMEOUT 90 SKIP_RETURN_CODE 77 PASS_REGULAR_EXPRESSION "\n[0-9]+ passed, 0 failed\n"
    FAIL_REGULAR_EXPRESSION "FAILED")
endforeach()

# A daemon on the listening kit, serving platform-layer clients through the
# same faults.  The killed run starts clients of its own program, under the
# emulator of a cross build.
string(JOIN " " _vek_field_runner ${CMAKE_CROSSCOMPILING_EMULATOR})
foreach(fault stall killed)
  foreach(transport unix tcp)
    add_test(NAME field.kit_daemon.${fault}.${transport} COMMAND vek_field kit_daemon ${fault} ${transport})
    set_tests_properties(field.kit_daemon.${fault}.${transport} PROPERTIES
      TIMEOUT 90 PASS_REGULAR_EXPRESSION "\n[0-9]+ passed, 0 failed\n" FAIL_REGULAR_EXPRESSION "FAILED"
      ENVIRONMENT "VEK_FIELD_RUN=${_vek_field_runner}")
  endforeach()
endforeach()
foreach(percent 3 10 30)
  add_test(NAME field.kit_daemon.lossy.${percent} COMMAND vek_field kit_daemon lossy ${percent})
  set_tests_properties(field.kit_daemon.lossy.${percent} PROPERTIES
    TIMEOUT 90 SKIP_RETURN_CODE 77 PASS_REGULAR_EXPRESSION "\n[0-9]+ passed, 0 failed\n"
    FAIL_REGULAR_EXPRESSION "FAILED")
endforeach()
