// faulting_thread: a real-time thread takes page faults, then asks for the
// threads library's report, which counts them and judges what they cost it.
//
//   faulting_thread file <folder> [--lock-memory-first | --lock-memory-after]
//       reads a file's pages from the disk, one major fault each: the file is
//       written in the folder, synced and dropped from the page cache, then
//       mapped and touched a page at a time.
//   faulting_thread anonymous
//       touches fresh anonymous memory, one minor fault a page.
//
// --lock-memory-first locks all of the process's memory before, as a
// real-time program does, mlockall(MCL_CURRENT | MCL_FUTURE): the file's
// pages are then read in as they are mapped, which the kernel does not count
// as the thread's faults. --lock-memory-after locks it once the faults are
// taken.
//
// Prints the report and exits 0; exits 1 saying what failed on standard
// error; exits 77 with the reason on standard error where it cannot run here:
// without the privilege for SCHED_FIFO or for locking its memory, or where the
// file's pages stay in memory, as on tmpfs.

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <kiv/threads.hpp>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int cannot_run_here = 77;
constexpr std::size_t file_pages = 16;
constexpr std::size_t anonymous_pages = 1024;

int fail(const std::string& what, int error_number) {
    std::fprintf(stderr, "faulting_thread: %s: %s\n", what.c_str(), std::strerror(error_number));
    return 1;
}

int cannot_run(const std::string& why) {
    std::fprintf(stderr, "faulting_thread: %s\n", why.c_str());
    return cannot_run_here;
}

long major_faults_of_this_thread() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_majflt;
}

// Touches each page of the mapping, reading a byte of it.
void touch_pages(const unsigned char* memory, std::size_t pages, std::size_t page_size) {
    unsigned sum = 0;
    for (std::size_t page = 0; page < pages; ++page) {
        sum += *static_cast<const volatile unsigned char*>(memory + page * page_size);
    }
    static_cast<void>(sum);
}

enum class Locking { none, first, after };

// The process's locked memory as its status file says it, in kB.
long locked_kilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmLck:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

int lock_memory() {
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
        return cannot_run(std::string("cannot lock its memory: ") + std::strerror(errno));
    }
    // A sanitizer's runtime takes mlockall over and locks nothing.
    if (locked_kilobytes() == 0) {
        return cannot_run("mlockall succeeded but locked nothing, as under a sanitizer");
    }
    return 0;
}

// 0, 1 or cannot_run_here, as main returns.
int read_file_pages_from_disk(const std::string& folder, std::size_t page_size, Locking locking) {
    const std::string path = folder + "/pages";
    const int file = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0) {
        return fail("open " + path, errno);
    }
    const std::vector<unsigned char> bytes(file_pages * page_size, 0x5a);
    if (write(file, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        return fail("write " + path, errno);
    }
    // Clean pages are dropped from the page cache; dirty ones would stay.
    if (fsync(file) != 0) {
        return fail("fsync " + path, errno);
    }
    if (const int error = posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED)) {
        return fail("posix_fadvise", error);
    }
    const long before = major_faults_of_this_thread();
    void* mapped = mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, file, 0);
    close(file);
    if (mapped == MAP_FAILED) {
        return fail("mmap", errno);
    }
    // Without read-ahead, each page is read on its own touch.
    madvise(mapped, bytes.size(), MADV_RANDOM);
    touch_pages(static_cast<const unsigned char*>(mapped), file_pages, page_size);
    if (locking != Locking::first && major_faults_of_this_thread() == before) {
        return cannot_run("the file's pages stayed in memory, so no major fault was taken: " +
                          folder + " may be on a file system in memory");
    }
    return locking == Locking::after ? lock_memory() : 0;
}

// 0 or 1, as main returns.
int touch_anonymous_pages(std::size_t page_size) {
    const std::size_t size = anonymous_pages * page_size;
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return fail("mmap", errno);
    }
    // A huge page would take one fault for many pages.
    madvise(memory, size, MADV_NOHUGEPAGE);
    for (std::size_t page = 0; page < anonymous_pages; ++page) {
        static_cast<volatile unsigned char*>(memory)[page * page_size] = 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    const bool file = (arguments.size() == 2 || arguments.size() == 3) && arguments[0] == "file";
    const bool anonymous = arguments.size() == 1 && arguments[0] == "anonymous";
    Locking locking = Locking::none;
    if (file && arguments.size() == 3) {
        locking = arguments[2] == "--lock-memory-first"   ? Locking::first
                  : arguments[2] == "--lock-memory-after" ? Locking::after
                                                          : Locking::none;
    }
    if (!(file || anonymous) || (arguments.size() == 3 && locking == Locking::none)) {
        std::fprintf(stderr,
                     "usage: faulting_thread file <folder> [--lock-memory-first | "
                     "--lock-memory-after] | anonymous\n");
        return 2;
    }

    sched_param parameters{};
    parameters.sched_priority = 1;
    if (const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters)) {
        return cannot_run(std::string("cannot use SCHED_FIFO: ") + std::strerror(error));
    }
    if (locking == Locking::first) {
        if (const int status = lock_memory()) {
            return status;
        }
    }
    const auto page_size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    if (const int status =
            file ? read_file_pages_from_disk(std::string(arguments[1]), page_size, locking)
                 : touch_anonymous_pages(page_size)) {
        return status;
    }

    std::cout << kiv::print_priority_diagnostics() << '\n' << std::flush;
    return std::cout ? 0 : 1;
}
