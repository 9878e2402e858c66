// process_statistics: prints the threads library's priority diagnostics report,
// then a notice that the utility is unfinished.

#include <kiv/threads.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr char notice[] = "This is very much a work in progress....";

// Writes the text whole, then a newline, and flushes. Returns nothing on success,
// else the error number of the failed write (0 when the stream gave none).
// Once the stream has failed, later writes do nothing and fail again.
std::optional<int> write_line(std::string_view text) {
    errno = 0;
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cout.put('\n');
    std::cout.flush();
    if (std::cout) {
        return std::nullopt;
    }
    return errno;
}

int fail(std::string_view message) {
    std::fprintf(stderr, "process_statistics: %.*s\n", static_cast<int>(message.size()),
                 message.data());
    return 1;
}

int fail_to_write(int error_number) {
    if (error_number == 0) {
        return fail("write error");
    }
    return fail(std::string("write error: ") + std::strerror(error_number));
}

}  // namespace

int main() {
    try {
        // The report lives only as long as the statement that writes it.
        if (const auto error = write_line(kiv::print_priority_diagnostics())) {
            return fail_to_write(*error);
        }
        if (const auto error = write_line(notice)) {
            return fail_to_write(*error);
        }
        return 0;
    } catch (const std::exception& failure) {
        return fail(failure.what());
    } catch (...) {
        return fail("unknown failure");
    }
}
