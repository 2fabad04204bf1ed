# CI's own judges on made-up inputs (tests/ci_checks/checks.sh): the skip
# lister, the sanitizer log classifier and the fuzz stats floor each fail
# what would otherwise let a lane pass on nothing.
foreach(check skipped-tests sanitizer-reports fuzz-stats)
  add_test(NAME ci_checks.${check}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/ci_checks/checks.sh ${PROJECT_SOURCE_DIR} ${check})
  set_tests_properties(ci_checks.${check} PROPERTIES TIMEOUT 60)
endforeach()
