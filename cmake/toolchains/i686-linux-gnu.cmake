# Cross-builds for 32-bit x86 Linux with Debian's cross compiler: 32-bit long,
# and time_t and rlim_t as the project builds them. Target libraries come from
# Debian's i386 multiarch packages. A 64-bit x86 kernel with IA32 emulation runs
# the programs natively, so no emulator is named.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
