// Asks for the report, then says whether the bus library is mapped into the
// process: no caller may load it, whether the broker is asked or not.

#include <kiv/threads.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main() {
    const std::string report = kiv::print_priority_diagnostics();
    std::ifstream maps("/proc/self/maps");
    const std::string mapped{std::istreambuf_iterator<char>(maps),
                             std::istreambuf_iterator<char>()};
    const bool loaded = mapped.find("libsystemd.so") != std::string::npos;
    std::printf("%s\nbus library loaded: %s\n", report.c_str(), loaded ? "yes" : "no");
    return 0;
}
