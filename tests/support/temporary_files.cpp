/*
 * Gives tests folders and files under unique names, plus helpers that read and write whole files.
 * The constructors fill in a pattern through mkdtemp or mkostemp and keep the resulting path,
 * which the destructors use to remove what was made. Folder copies and programs copied for other
 * users rest on the same temporary folder, so its destructor cleans up after them too.
 * Constructors report failure by throwing std::system_error or a filesystem exception, the free
 * functions by their return value.
 */
#include "temporary_files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace test_support {

namespace {

// A path under TMPDIR (or /tmp) for mkdtemp or mkstemp to fill in.
std::string unique_pattern(std::string_view prefix) {
    const char* directory = std::getenv("TMPDIR");
    // TMPDIR set to an empty string counts as unset. Otherwise the pattern would begin at the root
    // folder.
    std::string pattern = directory != nullptr && *directory != '\0' ? directory : "/tmp";
    if (!pattern.ends_with('/')) {
        pattern += '/';
    }
    // mkdtemp and mkostemp need the six X's at the very end, and overwrite them in place.
    return pattern + std::string(prefix) + "-XXXXXX";
}

// 0 or the error number.
int write_all(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t count = write(descriptor, bytes.data(), bytes.size());
        // An interrupted write has taken nothing, so the same bytes are offered again.
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return errno;
        }
        // A write may take only part: of 10 bytes with 4 taken, the next round offers the
        // remaining 6.
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return 0;
}

}  // namespace

TemporaryFolder::TemporaryFolder(std::string_view prefix) : path_(unique_pattern(prefix)) {
    if (mkdtemp(path_.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + path_);
    }
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    // The overload with an error code keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove_all(path_, ignored);
}

TemporaryFile::TemporaryFile(std::string_view prefix, std::string_view bytes)
    : path_(unique_pattern(prefix)) {
    const int descriptor = mkostemp(path_.data(), O_CLOEXEC);
    if (descriptor < 0) {
        throw std::system_error(errno, std::generic_category(), "mkostemp " + path_);
    }
    const int error_number = write_all(descriptor, bytes);
    close(descriptor);
    if (error_number != 0) {
        // The destructor does not run for an object whose constructor throws, so the file has to
        // be removed here.
        unlink(path_.c_str());
        throw std::system_error(error_number, std::generic_category(), "write " + path_);
    }
}

TemporaryFile::~TemporaryFile() {
    unlink(path_.c_str());
}

std::string TemporaryFile::contents() const {
    return read_file(path_);
}

FolderCopy::FolderCopy(const std::string& source, std::string_view prefix) : folder_(prefix) {
    namespace fs = std::filesystem;
    // The folder exists already, so the entries of `source` land directly in it. If the copy
    // throws, `folder_` is a finished member and its destructor removes the partial copy.
    fs::copy(source, folder_.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

bool make_listed_read_only(const FolderCopy& copy, std::string_view list) {
    std::ifstream paths(copy / list);
    for (std::string path; std::getline(paths, path);) {
        if (!path.empty() && chmod((copy / path).c_str(), 0444) != 0) {
            return false;
        }
    }
    return true;
}

bool write_file(const std::string& path, std::string_view contents, mode_t mode) {
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (descriptor < 0) {
        return false;
    }
    const bool written = write_all(descriptor, contents) == 0;
    // close stands first so that the descriptor is released even after a failed write.
    return close(descriptor) == 0 && written;
}

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

bool everyone_may_run(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path whole = fs::absolute(path, error);
    if (error) {
        return false;
    }
    const auto allows = [](const fs::path& entry, fs::perms wanted) {
        std::error_code ignored;
        const auto status = fs::status(entry, ignored);
        return !ignored && (status.permissions() & wanted) == wanted;
    };
    // For /a/b/tool this checks /a/b, then /a, then /. The root is its own parent, so the loop has
    // to stop there by itself.
    for (fs::path folder = whole.parent_path();; folder = folder.parent_path()) {
        if (!allows(folder, fs::perms::others_exec)) {
            return false;
        }
        if (folder == folder.root_path()) {
            break;
        }
    }
    return allows(whole, fs::perms::others_read | fs::perms::others_exec);
}

ProgramForEveryone::ProgramForEveryone(const std::string& program,
                                       const std::vector<std::string>& libraries)
    : path_(program) {
    const bool reachable = everyone_may_run(program) &&
                           std::all_of(libraries.begin(), libraries.end(), everyone_may_run);
    if (reachable) {
        return;
    }
    folder_.emplace("kiv-for-everyone");
    // mkdtemp leaves the folder at 0700, which would keep other users out of it.
    if (chmod(folder_->path().c_str(), 0755) != 0) {
        throw std::system_error(errno, std::generic_category(), "chmod " + folder_->path());
    }
    const auto copy = [this](const std::string& file) {
        const std::string name = std::filesystem::path(file).filename();
        const std::string copied = *folder_ / name;
        // The umask can take bits from the mode given at creation, for example 0755 down to 0700
        // under 077. chmod is not subject to it and restores them.
        if (!write_file(copied, read_file(file), 0755) || chmod(copied.c_str(), 0755) != 0) {
            throw std::system_error(errno, std::generic_category(), "copy " + file);
        }
        return copied;
    };
    path_ = copy(program);
    for (const auto& library : libraries) {
        copy(library);
    }
    if (!libraries.empty()) {
        library_path_ = folder_->path();
    }
}

}  // namespace test_support
