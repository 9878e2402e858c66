#pragma once

#include <string>

#include <kiv/threads_version.hpp>

// The library returns a std::string of GNU libstdc++ with the C++11 string ABI:
// a program built otherwise would fail to link, or worse, so it stops here.
#if defined(_LIBCPP_VERSION)
#error \
    "libkiv_threads returns a std::string of GNU libstdc++: build this program with libstdc++, not libc++ (-stdlib=libc++)"
#elif defined(_GLIBCXX_USE_CXX11_ABI) && !_GLIBCXX_USE_CXX11_ABI
#error \
    "libkiv_threads returns a std::string of the C++11 string ABI: build this program without _GLIBCXX_USE_CXX11_ABI=0"
#endif

namespace kiv {

// Describes, as plain text without a trailing newline, the scheduling of every
// thread of the calling process and whether it could be raised, and if not, why.
// Facts the kernel will not give are reported in the text, never thrown; the only
// exception that escapes is std::bad_alloc.
//
// Safe to call from any thread of any process: it changes no thread of the
// caller, touches no signal mask or handler, is not a cancellation point and
// leaves errno as it was. Calls from several threads are made one at a time.
// A trial thread that cannot get the CPU delays the call by at most 100 ms.
[[gnu::visibility("default")]] std::string print_priority_diagnostics();

}  // namespace kiv
