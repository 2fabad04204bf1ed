# Cross build for 64-bit ARM Linux with the GNU toolchain:
#   cmake -S . -B build-arm64 --toolchain cmake/toolchain-aarch64-linux-gnu.cmake
# Programs built for the target run under qemu user emulation, so test
# discovery and ctest work on the build machine.  GoogleTest is compiled for
# the target from the sources in /usr/src/googletest (see TargetGoogleTest.cmake).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(VEK_CROSS_TRIPLE aarch64-linux-gnu)
set(VEK_CROSS_SYSROOT /usr/${VEK_CROSS_TRIPLE})

set(CMAKE_C_COMPILER ${VEK_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VEK_CROSS_TRIPLE}-g++)

# Libraries, headers and packages come from the target's tree only; build
# tools from the build machine.
set(CMAKE_FIND_ROOT_PATH ${VEK_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L points the emulator at the target's dynamic loader and C library.
# Under user emulation a program cannot execute itself again (the build
# machine's kernel has no handler for target binaries), so the allocation
# sweep (tests/test_alloc_sweep.cpp) cannot restart itself with the malloc
# cache off for exact heap figures: it gets that setting, and the mark that
# it is in effect, from the start instead.
#
# LD_LIBRARY_PATH: with Debian's arm64 multiarch packages installed (libc6:arm64),
# the build machine's loader cache names their libraries, a different build
# from the cross tree's loader; mixing the two hangs a program at its first
# thread.  The programs take the libraries of the tree they were linked with.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${VEK_CROSS_SYSROOT}
    -E LD_LIBRARY_PATH=${VEK_CROSS_SYSROOT}/lib
    -E GLIBC_TUNABLES=glibc.malloc.tcache_count=0 -E VEK_SWEEP_EXACT_HEAP=1)

# Benchmarks measure the build machine, not an emulated target.
set(VEK_BUILD_BENCH OFF CACHE BOOL "Build the benchmarks")
