// A stand-in for the threads library, preloaded over the real one so that the
// utility's tests choose what the report is, or what is thrown instead.

#include <kiv/threads.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "script.hpp"

namespace {

// Deliberately unrelated to std::exception.
struct UnknownFailure {};

const char* variable(std::string_view name) {
    return std::getenv(std::string(name).c_str());
}

std::string read_whole_file(const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error(std::string("scripted library: cannot open ") + path + ": " +
                                 std::strerror(errno));
    }
    std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad()) {
        throw std::runtime_error(std::string("scripted library: cannot read ") + path);
    }
    return bytes;
}

}  // namespace

namespace kiv {

std::string print_priority_diagnostics() {
    using namespace scripted_library;
    if (const char* path = variable(call_log_variable)) {
        std::ofstream(path, std::ios::app) << "called\n";
    }
    if (const char* path = variable(report_file_variable)) {
        return read_whole_file(path);
    }
    if (const char* message = variable(throw_message_variable)) {
        throw std::runtime_error(message);
    }
    if (variable(throw_unknown_variable) != nullptr) {
        throw UnknownFailure{};
    }
    // A test that forgot to script the library must not pass by accident.
    throw std::runtime_error("scripted library: no script in the environment");
}

}  // namespace kiv
