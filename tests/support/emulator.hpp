#pragma once

// Whether the tests run under a user-mode emulator (qemu-user), as a cross-built
// suite does on another architecture's machine. The emulator stands between the
// program and the kernel, and some of what it does differs from a kernel of the
// program's own architecture: a test that meets such a difference skips with
// the emulator's limit named, and only that test.
//
// The run says so itself: the test presets that run under the emulator, and the
// CI step where it runs the 32-bit suite under it, set KIV_TEST_EMULATOR to the
// emulator's name.

#include <cstdlib>

namespace test_support {

inline bool under_user_mode_emulator() {
    const char* name = std::getenv("KIV_TEST_EMULATOR");
    return name != nullptr && *name != '\0';
}

}  // namespace test_support
