// The utility seen from outside: run as a child process with a scripted threads
// library preloaded, or the real one, and judged by its bytes and its ending.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "run_process.hpp"
#include "script.hpp"
#include "temporary_files.hpp"

namespace {

using namespace std::string_literals;
using test_support::describe_ending;
using test_support::ProcessResult;
using test_support::run_process;
using test_support::RunOptions;
using test_support::StandardOutput;
using test_support::TemporaryFile;
using test_support::utility_path;

constexpr std::string_view notice = "This is very much a work in progress....";

// The report is followed by a newline of its own whatever it ends in: "one line\n" gives an empty
// line before the notice, and an empty report gives output that starts with a newline.
std::string expected_output(std::string_view report) {
    std::string output(report);
    output += '\n';
    output += notice;
    output += '\n';
    return output;
}

// Byte-for-byte equality that, for outputs of megabytes, names the first
// difference instead of printing both.
testing::AssertionResult same_bytes(std::string_view actual, std::string_view expected) {
    if (actual == expected) {
        return testing::AssertionSuccess();
    }
    // Only as much of `actual` is walked as both texts have, since mismatch takes no end for
    // `expected` here and would run past a shorter one. Where one text is the beginning of the
    // other, as with "abc" and "abcde", the offset is the shorter length, 3, and the shorter
    // text's excerpt is empty.
    const auto [first_difference, unused] = std::mismatch(
        actual.begin(),
        actual.begin() + static_cast<std::ptrdiff_t>(std::min(actual.size(), expected.size())),
        expected.begin());
    const auto offset = static_cast<std::size_t>(first_difference - actual.begin());
    auto excerpt = [offset](std::string_view text) {
        std::string shown;
        for (const char byte : text.substr(offset, 16)) {
            // Room for a space, two hex digits and the terminating zero. The cast to unsigned char
            // below keeps it at two digits: a negative char would be widened to an int with many
            // more.
            char hex[4];
            std::snprintf(hex, sizeof hex, " %02x", static_cast<unsigned char>(byte));
            shown += hex;
        }
        return shown;
    };
    return testing::AssertionFailure()
           << actual.size() << " bytes where " << expected.size()
           << " were expected; they first differ at offset " << offset
           << ":\n  actual:  " << excerpt(actual) << "\n  expected:" << excerpt(expected);
}

// The common start for runs against the scripted library. It sets no report and no failure;
// callers add these through environment variables.
RunOptions with_scripted_library() {
    RunOptions options;
    test_support::preload(options, SCRIPTED_THREADS_PATH);
    return options;
}

// Only the path goes into the options, so `report` must stay alive until the process has ended;
// its destructor removes the file.
RunOptions returning(const TemporaryFile& report) {
    RunOptions options = with_scripted_library();
    options.environment[std::string(scripted_library::report_file_variable)] = report.path();
    return options;
}

// Every byte value, then text, then a zero byte, repeated up to the size, so a
// dropped, doubled or moved block shows up as a difference.
std::string patterned(std::size_t size) {
    std::string bytes;
    bytes.reserve(size);
    // Block 0 is 256 byte values, the 8 characters of "block 0\n" and a zero byte, 265 bytes in
    // all. The block number makes each block differ from the others, so two whole blocks changing
    // places would be noticed as well.
    for (std::size_t block = 0; bytes.size() < size; ++block) {
        for (int value = 0; value < 256; ++value) {
            bytes += static_cast<char>(value);
        }
        bytes += "block " + std::to_string(block) + '\n';
        bytes += '\0';
    }
    // The loop adds whole blocks and overshoots; this cuts the text to the exact size. A size of
    // 10 leaves just the byte values 0 to 9.
    bytes.resize(size);
    return bytes;
}

// The report is held as a function rather than a string, so that the large one is built only when
// its test runs. `name` becomes part of the test's name and so has to keep to letters, digits and
// underscores.
struct ReportShape {
    const char* name;
    std::string (*make)();
};

// GoogleTest finds this by argument-dependent lookup and prints the name; without it, it would
// dump the bytes of the struct.
void PrintTo(const ReportShape& shape, std::ostream* out) {
    *out << shape.name;
}

// Each shape is something that line-based or zero-terminated handling would get wrong. The literal
// with zero bytes inside needs its `s` suffix, as a plain conversion from const char* would stop
// at the first zero.
const ReportShape report_shapes[] = {
    {"empty", [] { return std::string(); }},
    {"ending_in_a_newline", [] { return std::string("one line\n"); }},
    {"several_lines", [] { return std::string("first\nsecond\n\n  fourth\t\r\nfifth"); }},
    {"zero_bytes_inside", [] { return "before\0after\0\0\nend\0"s; }},
    {"every_byte_value",
     [] {
         std::string bytes;
         // The counter is an int because a char could never reach 256, and the loop would not end.
         for (int value = 0; value < 256; ++value) {
             bytes += static_cast<char>(value);
         }
         return bytes;
     }},
    // Far beyond any pipe or stream buffer, and not a multiple of one.
    {"seventeen_mebibytes", [] { return patterned((17u << 20) + 7); }},
};

class ReportShapes : public testing::TestWithParam<ReportShape> {};

TEST_P(ReportShapes, AreWrittenWholeThenTheNotice) {
    const std::string report = GetParam().make();
    const TemporaryFile file("utility_test", report);

    // `file` is a local that outlives this call, so the report is there for the whole run.
    const ProcessResult result = run_process(utility_path, returning(file));

    // The ending is checked first and described on failure, since a crash would explain any
    // missing output that the later checks complain of.
    EXPECT_EQ(result.exit_status, 0) << describe_ending(result);
    EXPECT_EQ(result.standard_error, "");
    EXPECT_TRUE(same_bytes(result.standard_output, expected_output(report)));
}

INSTANTIATE_TEST_SUITE_P(Utility, ReportShapes, testing::ValuesIn(report_shapes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Utility, AsksForTheReportOnce) {
    const TemporaryFile report("utility_test", "a report");
    // The log starts empty, so whatever it holds after the run comes from this one process.
    const TemporaryFile call_log("utility_test", "");
    RunOptions options = returning(report);
    options.environment[std::string(scripted_library::call_log_variable)] = call_log.path();

    const ProcessResult result = run_process(utility_path, options);

    EXPECT_EQ(result.exit_status, 0) << describe_ending(result);
    // Exact equality covers both directions: an empty log means the library was never asked, and a
    // second line means it was asked again.
    EXPECT_EQ(call_log.contents(), "called\n");
}

struct ArgumentList {
    const char* name;
    std::vector<std::string> (*make)();
};

void PrintTo(const ArgumentList& list, std::ostream* out) {
    *out << list.name;
}

// These would show up if the utility parsed, decoded or printed its arguments: options that
// commonly ask for help or a version, bytes that are not valid UTF-8, and format directives such
// as "%n". The empty list is the plain case that the others must match.
const ArgumentList argument_lists[] = {
    {"none", [] { return std::vector<std::string>(); }},
    {"many",
     [] {
         std::vector<std::string> arguments;
         // From "argument-0" to "argument-9999".
         for (int i = 0; i < 10000; ++i) {
             arguments.push_back("argument-" + std::to_string(i));
         }
         return arguments;
     }},
    {"empty_strings",
     [] {
         return std::vector<std::string>{"", "", ""};
     }},
    {"options_like",
     [] {
         return std::vector<std::string>{"--help", "-h", "--version", "-V", "-",        "--",
                                         "-p",     "1",  "--pid=1",   "-o", "/dev/null"};
     }},
    {"not_utf8",
     [] {
         return std::vector<std::string>{"\xff\xfe", "\xc3\x28", "\x80", "\xed\xa0\x80"};
     }},
    {"very_long",
     [] {
         return std::vector<std::string>{std::string(100000, 'x'), "%s%n%s"};
     }},
};

class Arguments : public testing::TestWithParam<ArgumentList> {};

// The report is the same for every list, and so is the expected output; only the arguments vary
// between the runs.
TEST_P(Arguments, ChangeNothing) {
    const std::string report = "first line\nsecond line";
    const TemporaryFile file("utility_test", report);
    RunOptions options = returning(file);
    options.arguments = GetParam().make();

    const ProcessResult result = run_process(utility_path, options);

    EXPECT_EQ(result.exit_status, 0) << describe_ending(result);
    EXPECT_EQ(result.standard_error, "");
    EXPECT_TRUE(same_bytes(result.standard_output, expected_output(report)));
}

INSTANTIATE_TEST_SUITE_P(Utility, Arguments, testing::ValuesIn(argument_lists),
                         [](const auto& info) { return std::string(info.param.name); });

// `message` is the whole of standard error, its newline included, not a part to look for.
struct WriteFailure {
    const char* name;
    StandardOutput standard_output;
    const char* message;
};

void PrintTo(const WriteFailure& failure, std::ostream* out) {
    *out << failure.name;
}

// After the fixed beginning, each message ends in the system's text for the error of the failed
// write: EBADF, ENOSPC and EPIPE.
const WriteFailure write_failures[] = {
    {"standard_output_closed", StandardOutput::closed,
     "process_statistics: write error: Bad file descriptor\n"},
    {"device_full", StandardOutput::full_device,
     "process_statistics: write error: No space left on device\n"},
    {"broken_pipe", StandardOutput::broken_pipe, "process_statistics: write error: Broken pipe\n"},
};

// A short report fails at the flush; a long one already in the middle of the
// report, and the writes after that must not add a second complaint.
class WriteFailures : public testing::TestWithParam<std::tuple<WriteFailure, std::size_t>> {};

TEST_P(WriteFailures, EndInStatusOneAndOneLine) {
    const auto& [failure, report_size] = GetParam();
    const TemporaryFile file("utility_test", patterned(report_size));
    RunOptions options = returning(file);
    options.standard_output = failure.standard_output;
    // With SIGPIPE ignored, a write to the broken pipe fails with EPIPE and the utility lives on
    // to report it. At the default the signal would end it without a message.
    options.ignore_sigpipe = true;

    const ProcessResult result = run_process(utility_path, options);

    EXPECT_EQ(result.exit_status, 1) << describe_ending(result);
    // Comparing the whole text also catches a repeated complaint, which a search for the message
    // would let through.
    EXPECT_EQ(result.standard_error, failure.message);
}

// Three failures with two report sizes, 10 bytes and 1 MiB, make six tests.
INSTANTIATE_TEST_SUITE_P(Utility, WriteFailures,
                         testing::Combine(testing::ValuesIn(write_failures),
                                          testing::Values(std::size_t{10}, std::size_t{1} << 20)),
                         [](const auto& info) {
                             // The size has to be in the name, as each failure occurs twice and
                             // test names must be unique: "device_full_short_report" for 10 bytes,
                             // "device_full_long_report" for 1048576. The limit of 4096 only tells
                             // these two apart.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) > 4096 ? "_long_report"
                                                                    : "_short_report");
                         });

// The utility leaves SIGPIPE as it found it: at the default, a reader that went
// away ends it the way it ends any other filter.
TEST(Utility, BrokenPipeWithDefaultSigpipeEndsBySignal) {
    const TemporaryFile file("utility_test", "a report");
    RunOptions options = returning(file);
    // `ignore_sigpipe` is left alone here, which is the difference from the broken_pipe case
    // above.
    options.standard_output = StandardOutput::broken_pipe;

    const ProcessResult result = run_process(utility_path, options);

    EXPECT_EQ(result.signal, SIGPIPE) << describe_ending(result);
    // The signal ends the process at the write itself, before it could put an error into words.
    EXPECT_EQ(result.standard_error, "");
}

// `variable` and `value` are the environment entry that makes the scripted library fail, and
// `message` is the whole of standard error expected in return.
struct LibraryFailure {
    const char* name;
    std::string_view variable;
    const char* value;
    const char* message;
};

void PrintTo(const LibraryFailure& failure, std::ostream* out) {
    *out << failure.name;
}

// The text of a standard exception has to come through unchanged behind the utility's prefix.
// Anything else thrown carries no text to show, so a fixed message stands in for it.
const LibraryFailure library_failures[] = {
    {"standard_exception", scripted_library::throw_message_variable,
     "cannot read /proc/self/task: Permission denied",
     "process_statistics: cannot read /proc/self/task: Permission denied\n"},
    {"unknown_exception", scripted_library::throw_unknown_variable, "1",
     "process_statistics: unknown failure\n"},
};

class LibraryFailures : public testing::TestWithParam<LibraryFailure> {};

TEST_P(LibraryFailures, EndInStatusOneAndOneLine) {
    // No report file is set, as the library is to throw instead of returning one.
    RunOptions options = with_scripted_library();
    options.environment[std::string(GetParam().variable)] = GetParam().value;

    const ProcessResult result = run_process(utility_path, options);

    EXPECT_EQ(result.exit_status, 1) << describe_ending(result);
    EXPECT_EQ(result.standard_error, GetParam().message);
    // Not even the notice may appear when there is no report to go before it.
    EXPECT_EQ(result.standard_output, "");
}

INSTANTIATE_TEST_SUITE_P(Utility, LibraryFailures, testing::ValuesIn(library_failures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Utility, WithTheRealLibraryReportsOnItsOwnProcess) {
    RunOptions options;
    // No library is preloaded in this run, so the report is about real threads and its full text
    // cannot be known beforehand. The checks below therefore cover just its beginning and its end.
    options.environment["LD_PRELOAD"] = std::nullopt;

    const ProcessResult result = run_process(utility_path, options);

    EXPECT_EQ(result.exit_status, 0) << describe_ending(result);
    EXPECT_EQ(result.standard_error, "");
    const std::string& output = result.standard_output;
    // The newline in front makes sure that the notice stands on a line of its own.
    const std::string ending = "\n" + std::string(notice) + "\n";
    EXPECT_TRUE(output.ends_with(ending)) << output;
    const std::string heading = "Priority diagnostics for process " + std::to_string(result.pid);
    // This one stops the test on failure, since the check after it looks at the character behind
    // the heading. For pid 12, a report on process 123 would pass here and be caught there by the
    // digit 3.
    ASSERT_TRUE(output.starts_with(heading)) << output;
    // The whole pid, not just its leading digits.
    EXPECT_FALSE(output.size() > heading.size() &&
                 std::isdigit(static_cast<unsigned char>(output[heading.size()])))
        << output;
}

}  // namespace
