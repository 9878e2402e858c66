#include "reading/kernel_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace kiv::diagnostics {

int read_file(int directory, const char* path, std::string& contents, std::size_t first_read,
              FileEnd end) {
    const FileDescriptor file(openat(directory, path, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return errno;
    }
    // The kernel's files give no size to read by (a /proc file says 0), so the
    // room grows fourfold whenever a read fills it: one read for a status
    // file, a few for a long mountinfo.
    contents.resize(std::max<std::size_t>(first_read, 1));
    std::size_t filled = 0;
    for (;;) {
        const std::size_t room = contents.size() - filled;
        const ssize_t count = read(file.get(), contents.data() + filled, room);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            contents.clear();
            return error;
        }
        filled += static_cast<std::size_t>(count);
        if (count == 0 || (end == FileEnd::short_read && static_cast<std::size_t>(count) < room)) {
            contents.resize(filled);
            return 0;
        }
        if (static_cast<std::size_t>(count) == room) {
            contents.resize(4 * contents.size());
        }
    }
}

// The kernel writes its lists ascending, each CPU once: anything else is no
// file of its.
std::optional<CpuList> parse_cpu_list(std::string_view text) {
    CpuList cpus;
    if (!parse_cpu_list_into(text, cpus)) {
        return std::nullopt;
    }
    return cpus;
}

bool parse_cpu_list_into(std::string_view text, CpuList& cpus) {
    cpus.clear();
    text = trimmed(text);
    if (text.ends_with(',')) {
        return false;
    }
    while (!text.empty()) {
        const auto comma = std::min(text.find(','), text.size());
        const std::string_view range = text.substr(0, comma);
        text.remove_prefix(std::min(comma + 1, text.size()));
        const auto dash = range.find('-');
        unsigned first = 0;
        unsigned last = 0;
        if (!parse_number(range.substr(0, dash), first)) {
            cpus.clear();
            return false;
        }
        last = first;
        if (dash != std::string_view::npos && !parse_number(range.substr(dash + 1), last)) {
            cpus.clear();
            return false;
        }
        if (last < first || last >= most_cpus || (!cpus.empty() && first <= cpus.back())) {
            cpus.clear();
            return false;
        }
        for (unsigned cpu = first; cpu <= last; ++cpu) {
            cpus.push_back(cpu);
        }
    }
    return true;
}

std::string regular_file_error_text(int error) {
    return error == not_regular_file ? "not a regular file" : system_error_text(error);
}

int read_regular_file(int directory, const char* path, std::string& contents) {
    const FileDescriptor file(
        openat(directory, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) {
        return errno;
    }
    struct stat status {};
    if (fstat(file.get(), &status) != 0) {
        return errno;
    }
    if (S_ISDIR(status.st_mode)) {
        return EISDIR;
    }
    if (!S_ISREG(status.st_mode)) {
        return not_regular_file;
    }
    // Straight into the string, so that no buffer of its own takes room on the
    // caller's stack: the size the file has now and a byte more, so that one
    // read that comes back short has reached its end; a few pages more at a
    // time where the file grew meanwhile.
    constexpr std::size_t step = 4096;
    const auto size = static_cast<std::size_t>(std::max<off_t>(status.st_size, 0));
    contents.clear();
    while (contents.size() < longest_regular_file) {
        const std::size_t filled = contents.size();
        const std::size_t wanted =
            std::min(filled == 0 ? std::max(step, size + 1) : step, longest_regular_file - filled);
        contents.resize(filled + wanted);
        const ssize_t count = read(file.get(), contents.data() + filled, wanted);
        const int error = errno;
        contents.resize(filled + static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
        if (count < 0) {
            if (error == EINTR) {
                continue;
            }
            return error;
        }
        if (static_cast<std::size_t>(count) < wanted) {
            break;
        }
    }
    return 0;
}

}  // namespace kiv::diagnostics
