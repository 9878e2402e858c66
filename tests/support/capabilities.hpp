#pragma once

// Whether the calling thread holds CAP_SYS_NICE in its effective set, for the
// tests that need it to go real-time or lower a nice value, and skip without
// it; and how a test program gives it up.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>

namespace test_support {

// Asked of the kernel directly: the C library has no wrapper for capget.
inline bool holds_effective(unsigned capability) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
    return syscall(SYS_capget, &header, data.data()) == 0 &&
           (data[capability / 32].effective & (1U << (capability % 32))) != 0;
}

inline bool holds_cap_sys_nice() {
    return holds_effective(CAP_SYS_NICE);
}

// Takes a capability out of the calling thread's effective set alone, which
// it could take back. Returns whether it is out.
inline bool drop_effective(unsigned capability) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
    if (syscall(SYS_capget, &header, data.data()) != 0) {
        return false;
    }
    data[capability / 32].effective &= ~(1U << (capability % 32));
    return syscall(SYS_capset, &header, data.data()) == 0 && !holds_effective(capability);
}

// Takes CAP_SYS_NICE out of the calling thread's effective, permitted and
// inheritable sets, as an unprivileged program would be. Returns whether it is
// gone.
inline bool give_up_cap_sys_nice() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
    if (syscall(SYS_capget, &header, data.data()) != 0) {
        return false;
    }
    auto& word = data[CAP_SYS_NICE / 32];
    const unsigned bit = 1U << (CAP_SYS_NICE % 32);
    word.effective &= ~bit;
    word.permitted &= ~bit;
    word.inheritable &= ~bit;
    return syscall(SYS_capset, &header, data.data()) == 0 && !holds_cap_sys_nice();
}

}  // namespace test_support
