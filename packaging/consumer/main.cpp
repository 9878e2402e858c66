// Links the installed threads library and checks that its report looks like one.

#include <kiv/threads.hpp>

#include <cstdio>
#include <string>
#include <string_view>

int main() {
    constexpr std::string_view expected_start = "Priority diagnostics for process";
    const std::string report = kiv::print_priority_diagnostics();
    if (!report.starts_with(expected_start)) {
        std::fprintf(stderr, "consumer: the report does not begin with \"%.*s\":\n%s\n",
                     static_cast<int>(expected_start.size()), expected_start.data(),
                     report.c_str());
        return 1;
    }
    // The library this program loaded is the one its header belongs to.
    constexpr std::string_view expected_version = ", libkiv_threads " KIV_THREADS_VERSION "\n";
    const std::string first_line = report.substr(0, report.find('\n') + 1);
    if (!first_line.ends_with(expected_version)) {
        std::fprintf(stderr, "consumer: the report's first line does not end with \"%s\": %s",
                     ", libkiv_threads " KIV_THREADS_VERSION, first_line.c_str());
        return 1;
    }
    std::printf("consumer: the report begins with \"%s\"\n",
                report.substr(0, report.find('\n')).c_str());
    return 0;
}
