# Cross-builds for 64-bit Arm Linux with Debian's cross compiler. Target
# libraries (the C++ runtime, GoogleTest) come from Debian's multiarch packages
# of that architecture, which the compiler and find_package() find under the
# multiarch directories of the host itself, so no separate sysroot is needed.
# Programs built here run through qemu-user: CMake runs them under the emulator
# for test discovery and CTest, and binfmt_misc (.ci/enable-emulation) lets
# them be exec'ed like native ones, which the tests that run the utility need.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
find_program(KIV_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KIV_QEMU_AARCH64})
