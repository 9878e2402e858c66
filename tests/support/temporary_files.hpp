#pragma once

// Folders and files that a test makes for itself, removed when they go out of
// scope, and whole-file reads and writes. Each is made under TMPDIR (or /tmp)
// with a unique name, so tests may run side by side.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// A new folder named after `prefix`, removed with everything in it at the end.
// Its mode is 0700, as mkdtemp makes it.
class TemporaryFolder {
  public:
    // Throws std::system_error when the folder cannot be made.
    explicit TemporaryFolder(std::string_view prefix);
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    ~TemporaryFolder();

    const std::string& path() const { return path_; }
    // The path of a name inside the folder.
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  private:
    std::string path_;
};

// A new file named after `prefix` that holds the given bytes, removed at the end.
class TemporaryFile {
  public:
    // Throws std::system_error when the file cannot be made or written.
    TemporaryFile(std::string_view prefix, std::string_view bytes);
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile();

    const std::string& path() const { return path_; }
    // What the file holds now.
    std::string contents() const;

  private:
    std::string path_;
};

// A writable copy of a folder, such as a fixture machine under tests/fixtures,
// in a new temporary folder named after `prefix` that is removed at the end.
// Links are copied as links, so relative ones lead within the copy.
class FolderCopy {
  public:
    // Throws std::system_error when the folder cannot be copied.
    FolderCopy(const std::string& source, std::string_view prefix);

    const std::string& path() const { return folder_.path(); }
    std::string operator/(std::string_view name) const { return folder_ / name; }

  private:
    TemporaryFolder folder_;
};

// Makes each file that the copy's file `list` names, a path within the copy on
// each line, read-only (0444), as the kernel makes some of its files: git
// keeps no permission bits. A copy without the list has none to make; false
// where a listed file cannot be changed.
bool make_listed_read_only(const FolderCopy& copy, std::string_view list = "read-only");

// Writes the whole file, made with `mode` when it is new; false when it cannot.
bool write_file(const std::string& path, std::string_view contents, mode_t mode = 0644);

// The whole file, or nothing when it cannot be read.
std::string read_file(const std::string& path);

// Whether every user may run the program at `path`: each folder on the way to
// it lets everyone through, and the file lets everyone read and run it.
bool everyone_may_run(const std::string& path);

// A program that a test runs as another user, with the libraries it loads from
// the build: the program itself where everyone may run it and them, else
// copies of all of them in a folder of their own that everyone may enter, so
// that such a test does not depend on where the checkout lives. The copied
// program finds the copied libraries through LD_LIBRARY_PATH, set to
// `library_path()` (empty where nothing was copied).
class ProgramForEveryone {
  public:
    // Throws std::system_error when a copy cannot be made.
    explicit ProgramForEveryone(const std::string& program,
                                const std::vector<std::string>& libraries = {});

    const std::string& path() const { return path_; }
    const std::string& library_path() const { return library_path_; }

  private:
    std::optional<TemporaryFolder> folder_;
    std::string path_;
    std::string library_path_;
};

}  // namespace test_support
