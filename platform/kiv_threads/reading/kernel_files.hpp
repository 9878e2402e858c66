#pragma once

// Reading the kernel's small text files, shared by the parts of gathering.
// Failures come back as error numbers or Unavailable facts, never thrown.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "facts.hpp"
#include "reading/gather.hpp"

namespace kiv::diagnostics {

inline Unavailable failure_of(std::string_view what_failed, int error_number) {
    return {std::string(what_failed), system_error_text(error_number)};
}

inline Unavailable unexpected_contents(std::string_view what_failed) {
    return {std::string(what_failed), "unexpected contents"};
}

// Closes a file descriptor when it goes out of scope.
class FileDescriptor {
  public:
    explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (descriptor_ >= 0) {
            close(descriptor_);
        }
    }
    int get() const { return descriptor_; }

  private:
    int descriptor_;
};

// How a file read by read_file shows its end.
enum class FileEnd {
    // At the first read that comes back short: a file the kernel makes whole
    // at the first read, as a status, stat or sysfs file, which spares the
    // read that would return 0, once per thread in the thread table.
    short_read,
    // Only at a read that returns nothing: a file the kernel writes a record
    // at a time, at most a page a read however much room the read offers,
    // as mountinfo and uid_map, whose short read is no end.
    empty_read,
};

// Reads a file whole into `contents`, relative to `directory` (or AT_FDCWD).
// Returns 0, or the error number. Made for the kernel's small files; a larger
// one, such as mountinfo or a kernel configuration, is read straight into
// `contents` in a few large reads.
// `first_read` is the room for the first read: a page, or less where many
// short files are read into one string, whose room each read fills anew.
int read_file(int directory, const char* path, std::string& contents,
              std::size_t first_read = 4096, FileEnd end = FileEnd::short_read);

// Regular files are read up to this much: a limits, passwd or group file is a
// few kilobytes, and one far larger is no configuration worth waiting for.
inline constexpr std::size_t longest_regular_file = 1 << 20;

// What read_regular_file gives for a file that is there but not a regular file.
inline constexpr int not_regular_file = -1;

// Reads a regular file, up to longest_regular_file. Returns 0, not_regular_file
// or the error number. It opens without blocking and reads nothing but a regular
// file, so that a pipe or device put in the file's place cannot stall the caller.
int read_regular_file(int directory, const char* path, std::string& contents);

// The words for what read_regular_file gave.
std::string regular_file_error_text(int error);

// Calls `visit` with each line of `text`, without its newline.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
    while (!text.empty()) {
        const auto end = std::min(text.find('\n'), text.size());
        visit(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
}

inline std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    return text;
}

// The value on a "<key>:" line of a /proc status file, without the tabs and
// spaces before it; nothing when no line starts with the key.
inline std::optional<std::string_view> status_value(std::string_view status, std::string_view key) {
    // The key's first place at the start of a line, found by searching for
    // the key rather than splitting every line: a status file has some sixty.
    for (std::size_t at = status.find(key); at != std::string_view::npos;
         at = status.find(key, at + 1)) {
        const std::size_t colon = at + key.size();
        if ((at == 0 || status[at - 1] == '\n') && colon < status.size() && status[colon] == ':') {
            std::string_view line = status.substr(colon + 1);
            line = line.substr(0, std::min(line.find('\n'), line.size()));
            while (line.starts_with('\t') || line.starts_with(' ')) {
                line.remove_prefix(1);
            }
            return line;
        }
    }
    return std::nullopt;
}

template <typename Number>
bool parse_number(std::string_view text, Number& value) {
    const char* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, value);
    return error == std::errc{} && last == end && !text.empty();
}

// CPU numbers in a list from the kernel stay below this: no kernel is built
// for so many (NR_CPUS is at most 8192 today). A made-up list that names one
// beyond, such as "0-4294967295", is refused rather than spelt out CPU by CPU.
inline constexpr unsigned most_cpus = 1U << 16;

// A CPU list as the kernel's files write it, such as "0-3,6\n": ascending
// CPUs and ranges of them, each CPU once; an empty text (or a newline alone)
// is no CPU.
std::optional<CpuList> parse_cpu_list(std::string_view text);
// The same into `cpus`, whose room is kept for the next list; false, with
// `cpus` emptied, where the text holds no list.
bool parse_cpu_list_into(std::string_view text, CpuList& cpus);

// Reads a small file and parses it with `parse`, which gives an optional value;
// what cannot be read or parsed is unavailable, named by the file's path.
template <typename Parse>
auto read_parsed(const char* path, Parse parse)
    -> Fact<typename std::invoke_result_t<Parse, std::string_view>::value_type> {
    std::string contents;
    if (const int error = read_file(AT_FDCWD, path, contents)) {
        return failure_of(path, error);
    }
    auto value = parse(std::string_view(contents));
    if (!value) {
        return unexpected_contents(path);
    }
    return std::move(*value);
}

// Reads a file that holds one number, such as /proc/sys/kernel/sched_rt_period_us.
template <typename Number>
Fact<Number> read_number(const char* path) {
    return read_parsed(path, [](std::string_view text) -> std::optional<Number> {
        Number value{};
        if (!parse_number(trimmed(text), value)) {
            return std::nullopt;
        }
        return value;
    });
}

// Calls `each` with the name of every entry of an open folder, "." and ".."
// included. Returns 0, or the error number. The entries are read straight from
// the descriptor, which spares the duplicate descriptor and the checks a
// directory stream makes. The buffer, room for about a hundred entries a call,
// is on the heap, not the stack, which a caller's thread may have as little as
// 16 KiB of; a larger one would cost every caller fresh heap pages. It is a
// vector rather than an array from new[], which calls the plain new through a
// symbol that the loader binds lazily, saving the vector registers on the
// caller's stack, the first time a process uses it.
template <typename Each>
int for_each_directory_entry(int directory, Each each) {
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t filled = getdents64(directory, buffer.data(), buffer.size());
        if (filled < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (filled == 0) {
            return 0;
        }
        for (ssize_t offset = 0; offset < filled;) {
            const char* entry = buffer.data() + offset;
            unsigned short length = 0;
            std::memcpy(&length, entry + offsetof(dirent64, d_reclen), sizeof length);
            each(std::string_view(entry + offsetof(dirent64, d_name)));
            offset += length;
        }
    }
}

}  // namespace kiv::diagnostics
