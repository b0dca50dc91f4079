# Cross build for 64-bit ARM Linux with Debian's cross compiler (apt-get install
# g++-aarch64-linux-gnu), the tests run under qemu's user-mode emulator (apt-get install
# qemu-user):
#
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#         -DSEEKBENCH_TARGET_PREFIX=/path/to/googletest-for-aarch64
#   cmake --build build-aarch64 -j && ctest --test-dir build-aarch64 --output-on-failure
#
# GoogleTest for the target is looked for under the cross compiler's own tree and under
# SEEKBENCH_TARGET_PREFIX, where an install of /usr/src/googletest built with this file can go
# (.ci/run does that). A native build on an ARM machine needs none of this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries, headers and packages of the target only; programs (python3, valgrind, sh) of this
# machine.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu ${SEEKBENCH_TARGET_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The compiler checks build a test program with the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SEEKBENCH_TARGET_PREFIX)

# CTest runs the target's programs through the emulator; -L tells it where the target's dynamic
# loader and C library are.
find_program(SEEKBENCH_QEMU_AARCH64 qemu-aarch64)
if(SEEKBENCH_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SEEKBENCH_QEMU_AARCH64} -L /usr/aarch64-linux-gnu)
endif()
