# cmake -DPROGRAM=NAME -DTESTS=FILE -P check_discovered.cmake
# Fails unless FILE, the list of test cases CTest read for the GoogleTest
# program NAME, adds at least one of them.
if(NOT EXISTS "${TESTS}")
  message(FATAL_ERROR "${PROGRAM}: no discovered test list at ${TESTS}: its discovery did not run")
endif()
file(READ "${TESTS}" text)
string(REGEX MATCHALL "add_test\\(" added "${text}")
if(NOT added)
  message(FATAL_ERROR "${PROGRAM}: its discovery listed no test case (${TESTS}); "
                      "a filter or a runner left the program with nothing to run")
endif()
list(LENGTH added n)
message(STATUS "${PROGRAM}: ${n} test cases discovered")
