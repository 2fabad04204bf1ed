# GoogleTest for a cross build.  The build machine's libgtest is compiled for
# the build machine and cannot be linked into target programs, so when no
# GoogleTest for the target is found, it is compiled from the sources the
# distribution ships.  The tests then find it through find_package(GTest) as
# usual: a small config file points that search at the targets built here.
set(VEK_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources to build for the target")

set(_vek_gtest_config ${CMAKE_BINARY_DIR}/googletest-config)
# On a second configure run GTest_DIR points at our own config file from the
# first: look again for a GoogleTest of the target's own, not for that one.
if(GTest_DIR STREQUAL _vek_gtest_config)
  unset(GTest_DIR CACHE)
endif()
find_package(GTest QUIET)
if(NOT GTest_FOUND AND NOT TARGET GTest::gtest)
  if(NOT EXISTS ${VEK_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest for the target and no sources in ${VEK_GTEST_SOURCE_DIR} "
                        "(install googletest, or set VEK_GTEST_SOURCE_DIR)")
  endif()
  message(STATUS "Building GoogleTest for the target from ${VEK_GTEST_SOURCE_DIR}")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${VEK_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Our warning flags are not GoogleTest's: keep its warnings from failing the
  # build, and give its headers to the tests as system headers, as an
  # installed GoogleTest would be, so its macros expand without our warnings.
  foreach(target gtest gtest_main gmock gmock_main)
    if(TARGET ${target})
      target_compile_options(${target} PRIVATE -Wno-error)
      get_target_property(_vek_gtest_includes ${target} INTERFACE_INCLUDE_DIRECTORIES)
      set_target_properties(${target} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_vek_gtest_includes}")
    endif()
  endforeach()
  # The GTest:: targets exist already (GoogleTest's own aliases); the config
  # file only has to tell find_package so.
  file(WRITE ${_vek_gtest_config}/GTestConfig.cmake
       "# GoogleTest compiled in this build tree for the target; its GTest:: targets are defined already.\n")
  set(GTest_DIR ${_vek_gtest_config} CACHE PATH "GoogleTest built for the target" FORCE)
endif()
