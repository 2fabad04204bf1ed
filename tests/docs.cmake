# The manual and the README: lint, what an install puts where, the CMake
# package's message for a missing component, and every example run or built
# from the docs' own text (tests/docs/).
set(VEK_DOCS_DIR ${CMAKE_CURRENT_SOURCE_DIR}/docs)
set(VEK_MAN_DIR ${PROJECT_SOURCE_DIR}/man)

add_test(NAME docs.man_lint COMMAND sh ${VEK_DOCS_DIR}/man_lint.sh ${VEK_MAN_DIR})

# The toolchain's readelf, so that a cross build reads its own library.
set(_vek_docs_readelf "${CMAKE_READELF}")
if(NOT _vek_docs_readelf)
  find_program(_vek_docs_readelf NAMES readelf REQUIRED)
endif()
# Each library with its version script and its overview page; the peer kit
# where it is built.
set(_vek_docs_libraries
  libvek_linux_common.so.${PROJECT_VERSION_MAJOR} ${PROJECT_SOURCE_DIR}/src/exports.map vek_linux_common)
set(_vek_docs_kit_libraries "")
if(TARGET vek_peer)
  list(APPEND _vek_docs_libraries libvek_peer.so.1 ${PROJECT_SOURCE_DIR}/peer/exports.map vek_peer)
  set(_vek_docs_kit_libraries $<TARGET_FILE:vek_peer>)
endif()
add_test(NAME docs.man_installed
  COMMAND bash ${VEK_DOCS_DIR}/man_installed.sh ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR} ${_vek_docs_readelf}
          ${_vek_docs_libraries})
add_test(NAME package.names_missing_component
  COMMAND bash ${VEK_DOCS_DIR}/missing_component.sh ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR})
set_tests_properties(docs.man_lint docs.man_installed package.names_missing_component PROPERTIES TIMEOUT 120)

# The examples run the tool and build programs for the build machine.
if(VEK_BUILD_TOOLS AND NOT CMAKE_CROSSCOMPILING)
  # Programs that link a sanitized library are built with its sanitizer.
  set(_vek_docs_sanitize "")
  if(VEK_SANITIZE)
    set(_vek_docs_sanitize -fsanitize=${VEK_SANITIZE})
  endif()
  add_test(NAME docs.man_c_examples
    COMMAND bash ${VEK_DOCS_DIR}/man_c.sh ${VEK_MAN_DIR} $<TARGET_FILE:vek-ipc> ${CMAKE_C_COMPILER}
            -I${PROJECT_SOURCE_DIR}/include -I${PROJECT_SOURCE_DIR}/standin
            ${_vek_docs_sanitize}
            -- $<TARGET_FILE:vek_linux_common> $<TARGET_FILE:vek_base_standin> ${_vek_docs_kit_libraries})
  add_test(NAME docs.vek_ipc_examples
    COMMAND bash ${VEK_DOCS_DIR}/run_man_examples.sh ${VEK_MAN_DIR}/vek-ipc.1 $<TARGET_FILE_DIR:vek-ipc>)
  # The README, docs/*.md and CONTRIBUTING.md, in a fresh copy of the tree.
  add_test(NAME docs.readme_examples
    COMMAND bash ${VEK_DOCS_DIR}/run_readme.sh ${PROJECT_SOURCE_DIR})
  set_tests_properties(docs.man_c_examples PROPERTIES TIMEOUT 120)
  # The README builds and installs the project from a fresh copy, and
  # CONTRIBUTING.md builds the library again for the ABI check.  Both wait
  # for the machine-wide endpoint lock first (tests/docs/extract.sh).
  set_tests_properties(docs.vek_ipc_examples PROPERTIES TIMEOUT 420)
  set_tests_properties(docs.readme_examples PROPERTIES TIMEOUT 1500)
  # Both run listeners at the default socket id and the default TCP ports:
  # RESOURCE_LOCK within this run, the file lock against other runs.
  set_tests_properties(docs.vek_ipc_examples docs.readme_examples PROPERTIES RESOURCE_LOCK vek_default_endpoints)
endif()
