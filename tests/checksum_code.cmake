# The checksum's object code shows vector instructions on the targets whose
# vector adds the check knows.  objdump is the toolchain's, so a cross build
# checks its own library.
set(VEK_CHECKSUM_ARCH ${CMAKE_SYSTEM_PROCESSOR})
if(VEK_CHECKSUM_ARCH MATCHES "^(x86_64|amd64|AMD64|aarch64|arm64)$")
  set(VEK_OBJDUMP "${CMAKE_OBJDUMP}")
  if(NOT VEK_OBJDUMP)
    find_program(VEK_OBJDUMP NAMES objdump REQUIRED)
  endif()
  set(VEK_CHECKSUM_DIR ${CMAKE_CURRENT_SOURCE_DIR}/checksum)

  add_test(NAME checksum.vector_code
    COMMAND sh ${VEK_CHECKSUM_DIR}/check_vector_code.sh ${VEK_OBJDUMP}
            $<TARGET_FILE:vek_linux_common> ${VEK_CHECKSUM_ARCH})

  # The check must fail on the byte loop it guards against.
  add_library(vek_checksum_byte_loop SHARED ${VEK_CHECKSUM_DIR}/byte_loop.cpp)
  target_compile_options(vek_checksum_byte_loop PRIVATE -O2 -fno-tree-vectorize)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/byte_loop.expected
    "checksum code: no vector byte add in _ZN3vek5frame8checksumEPKhj for ${VEK_CHECKSUM_ARCH}\n")
  add_test(NAME checksum.vector_code_rejects_byte_loop
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/exports/expect_rejected.sh
            ${CMAKE_CURRENT_BINARY_DIR}/byte_loop.expected
            sh ${VEK_CHECKSUM_DIR}/check_vector_code.sh ${VEK_OBJDUMP}
            $<TARGET_FILE:vek_checksum_byte_loop> ${VEK_CHECKSUM_ARCH})
  set_tests_properties(checksum.vector_code checksum.vector_code_rejects_byte_loop PROPERTIES TIMEOUT 60)
endif()
