// A stand-in for the threads library whose report is 64 MiB, built in place in
// one allocation. Preloaded over the real library, it shows by the utility's
// peak memory whether the report is copied on its way to standard output.

#include <kiv/threads.hpp>

#include <cstddef>

namespace kiv {

std::string print_priority_diagnostics() {
    constexpr std::size_t size = std::size_t{64} << 20;
    constexpr std::size_t line_length = 64;
    std::string report(size, 'x');
    for (std::size_t end = line_length - 1; end < size; end += line_length) {
        report[end] = '\n';
    }
    return report;
}

}  // namespace kiv
