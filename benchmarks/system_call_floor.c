// The system calls of one warm kiv::print_priority_diagnostics() call, made in
// the same order and amounts by plain C with none of the library's parsing,
// judging or formatting: the floor that report_benchmark sets the library call
// against. Written in C, and compiled as C, so that nothing of the C++ runtime
// is in it either.
//
// How the list was made: the library's call was made three times in one
// process as root (CAP_SYS_NICE held, so that it makes its trials on a scratch
// thread and asks no bus), under `strace -f`, and the calls of the second one,
// the caller's and its scratch thread's, were written down here one by one. The
// file paths are those the library opened on a Debian 12 machine with cgroup v1
// and an empty limits.d folder; a few depend on what the machine has (the
// control group's folder, the files of a container or of systemd's logins),
// and the kernel's config file is named after the running kernel, as the
// library names it. The calls whose number grows with the process (a thread's
// stat file and its affinity) are made for every thread listed, and the
// limits.d folder's files are each read, so that the floor follows a process
// with many threads and a machine with drop-in files.
//
// To refresh it when the library's calls change, run, as root, in the source
// folder, once report_benchmark is built in build-bench:
//
//     benchmarks/list-system-calls build-bench
//
// which prints, with `diff -u`, the system calls of a warm library call against
// those of one floor call, both from strace, with thread ids, addresses and
// results left out; then change this file until the two agree again. The calls
// that glibc answers without the kernel (clock_gettime, pthread_getcpuclockid)
// are here too, so that a look at the code finds them, though strace does not.

#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

void system_call_floor(void);

// The kernel's scheduling attributes as sched_getattr fills them (56 bytes,
// with the utilization clamps), which the C library does not declare.
struct sched_attr {
    uint32_t size;
    uint32_t sched_policy;
    uint64_t sched_flags;
    int32_t sched_nice;
    uint32_t sched_priority;
    uint64_t sched_runtime;
    uint64_t sched_deadline;
    uint64_t sched_period;
    uint32_t sched_util_min;
    uint32_t sched_util_max;
};

enum { first_read = 1024, regular_file_step = 4096, directory_buffer_size = 4096 };

// One buffer on the heap for every read, grown when a file fills it. Set up by
// the first call; later calls, the ones that are timed, only use it.
static char* buffer;
static size_t buffer_size;

static void make_room(size_t size) {
    if (size > buffer_size) {
        buffer = realloc(buffer, size);
        if (buffer == NULL) {
            abort();
        }
        buffer_size = size;
    }
}

// A kernel file read as the library reads one: a first read of 1 KiB; when it
// fills that, the file's size asked for once, and more read until a read comes
// back short.
static void read_kernel_file(int directory, const char* path) {
    const int file = openat(directory, path, O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return;
    }
    size_t room = first_read;
    size_t filled = 0;
    make_room(room);
    for (;;) {
        const ssize_t count = read(file, buffer + filled, room - filled);
        if (count < 0 || (size_t)count < room - filled) {
            break;
        }
        filled += (size_t)count;
        struct stat status;
        const int sized =
            filled == first_read && fstat(file, &status) == 0 && status.st_size > (off_t)filled;
        room = sized ? (size_t)status.st_size + 1 : 2 * room;
        make_room(room);
    }
    close(file);
}

// A regular file (a configuration file) read as the library reads one: its
// kind asked for first, then 4 KiB at a time to the end.
static void read_regular_file(int directory, const char* path) {
    const int file = openat(directory, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (file < 0) {
        return;
    }
    struct stat status;
    if (fstat(file, &status) == 0 && S_ISREG(status.st_mode)) {
        size_t filled = 0;
        for (;;) {
            make_room(filled + regular_file_step);
            const ssize_t count = read(file, buffer + filled, regular_file_step);
            if (count <= 0) {
                break;
            }
            filled += (size_t)count;
        }
    }
    close(file);
}

// The names in an open folder, apart from "." and "..", one after another in
// `names` (each ended by its zero byte); returns how many.
static size_t list_names(int directory, char** names, size_t* names_size) {
    static char* entries;
    if (entries == NULL && (entries = malloc(directory_buffer_size)) == NULL) {
        abort();
    }
    size_t count = 0;
    size_t used = 0;
    for (;;) {
        const ssize_t filled = getdents64(directory, entries, directory_buffer_size);
        if (filled <= 0) {
            return count;
        }
        for (ssize_t offset = 0; offset < filled;) {
            const struct dirent64* entry = (const struct dirent64*)(entries + offset);
            offset += entry->d_reclen;
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
                continue;
            }
            const size_t length = strlen(entry->d_name) + 1;
            if (used + length > *names_size) {
                *names_size = 2 * (used + length);
                if ((*names = realloc(*names, *names_size)) == NULL) {
                    abort();
                }
            }
            memcpy(*names + used, entry->d_name, length);
            used += length;
            ++count;
        }
    }
}

static char* names;
static size_t names_size;

static void list_folder(const char* path) {
    const int directory = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        list_names(directory, &names, &names_size);
        close(directory);
    }
}

static void read_limits_folder(const char* path) {
    const int directory = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        return;
    }
    const size_t count = list_names(directory, &names, &names_size);
    const char* name = names;
    for (size_t index = 0; index < count; ++index) {
        read_regular_file(directory, name);
        name += strlen(name) + 1;
    }
    close(directory);
}

// Every thread's line of the table: its stat line and its CPUs; and the waits
// (schedstat and status) of the calling thread alone, as the library reads
// them of a thread that is not real-time, and the process has no other.
static void read_thread_table(pid_t calling_thread) {
    const int directory = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        return;
    }
    const size_t count = list_names(directory, &names, &names_size);
    const char* name = names;
    char path[32];
    cpu_set_t cpus;
    for (size_t index = 0; index < count; ++index) {
        const pid_t tid = (pid_t)atoi(name);
        snprintf(path, sizeof path, "%s/stat", name);
        read_kernel_file(directory, path);
        sched_getaffinity(tid, sizeof cpus, &cpus);
        if (tid == calling_thread) {
            snprintf(path, sizeof path, "%s/schedstat", name);
            read_kernel_file(directory, path);
            snprintf(path, sizeof path, "%s/status", name);
            read_kernel_file(directory, path);
        }
        name += strlen(name) + 1;
    }
    close(directory);
}

static void read_limits(void) {
    static const int resources[] = {RLIMIT_NICE, RLIMIT_RTPRIO, RLIMIT_RTTIME, RLIMIT_MEMLOCK};
    struct rlimit limit;
    for (size_t index = 0; index < sizeof resources / sizeof resources[0]; ++index) {
        getrlimit(resources[index], &limit);
    }
}

static void read_capabilities(void) {
    struct __user_cap_header_struct header = {.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    struct __user_cap_data_struct data[2];
    syscall(SYS_capget, &header, data);
}

static void ask_priority_ranges(void) {
    static const int policies[] = {SCHED_OTHER, SCHED_BATCH, SCHED_IDLE, SCHED_FIFO, SCHED_RR};
    for (size_t index = 0; index < sizeof policies / sizeof policies[0]; ++index) {
        sched_get_priority_min(policies[index]);
        sched_get_priority_max(policies[index]);
    }
    read_kernel_file(AT_FDCWD, "/proc/sys/kernel/sched_rr_timeslice_ms");
    sched_get_priority_min(SCHED_DEADLINE);
    sched_get_priority_max(SCHED_DEADLINE);
}

// The scratch thread's record: touched by the thread only up to its post.
struct ScratchThread {
    pid_t tid;
    int raise_priority_error;
    int real_time_error;
    sem_t done;
};

static struct ScratchThread scratch;

// The trials on the scratch thread, as the library makes them for a caller at
// nice 0 that may raise its priority: one step of nice up, then the lowest
// real-time priority. The thread ends after its post, and its changes with it.
static void* run_trials(void* argument) {
    struct ScratchThread* thread = argument;
    thread->tid = gettid();
    thread->raise_priority_error = setpriority(PRIO_PROCESS, 0, -1) == 0 ? 0 : errno;
    const struct sched_param parameters = {.sched_priority = 1};
    thread->real_time_error = sched_setscheduler(0, SCHED_FIFO, &parameters) == 0 ? 0 : errno;
    sem_post(&thread->done);
    return NULL;
}

static void make_trials(void) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    sigset_t blocked;
    sigfillset(&blocked);
    static const int synchronous_signals[] = {SIGSYS, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
    for (size_t index = 0; index < sizeof synchronous_signals / sizeof synchronous_signals[0];
         ++index) {
        sigdelset(&blocked, synchronous_signals[index]);
    }
    pthread_attr_setinheritsched(&attributes, PTHREAD_INHERIT_SCHED);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_attr_setsigmask_np(&attributes, &blocked);
    struct timespec started;
    clock_gettime(CLOCK_BOOTTIME, &started);
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, run_trials, &scratch);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        return;
    }
    clock_gettime(CLOCK_BOOTTIME, &started);
    clockid_t clock;
    pthread_getcpuclockid(thread, &clock);
    pthread_detach(thread);
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += 1;
    while (sem_clockwait(&scratch.done, CLOCK_MONOTONIC, &deadline) != 0 && errno == EINTR) {
    }
}

void system_call_floor(void) {
    static int set_up;
    if (!set_up) {
        sem_init(&scratch.done, 0, 0);
        make_room(2 * first_read);
        set_up = 1;
    }

    // The calling thread: its seccomp mode, its process, its own scheduling.
    read_kernel_file(AT_FDCWD, "/proc/thread-self/status");
    getpid();
    read_kernel_file(AT_FDCWD, "/proc/self/stat");
    make_room(4096);
    readlink("/proc/self/exe", buffer, 4096);
    const pid_t tid = gettid();
    struct sched_attr attributes;
    syscall(SYS_sched_getattr, tid, &attributes, sizeof attributes, 0);
    cpu_set_t cpus;
    sched_getaffinity(tid, sizeof cpus, &cpus);
    if (access("/proc/sys/kernel/sched_util_clamp_max", F_OK) != 0) {
        access("/proc/sys/kernel", F_OK);
    }

    // What the process may do: capabilities, the user namespace, limits, the
    // security module, the user's configuration.
    read_capabilities();
    prctl(PR_CAPBSET_READ, CAP_SYS_NICE);
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_SYS_NICE, 0, 0);
    read_kernel_file(AT_FDCWD, "/proc/self/uid_map");
    read_limits();
    read_capabilities();
    read_kernel_file(AT_FDCWD, "/proc/self/status");
    prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0);
    read_kernel_file(AT_FDCWD, "/proc/self/attr/current");
    prctl(PR_CAPBSET_READ, CAP_SYS_RESOURCE);
    getuid();
    getuid();
    read_kernel_file(AT_FDCWD, "/proc/self/uid_map");
    read_regular_file(AT_FDCWD, "/etc/passwd");
    read_regular_file(AT_FDCWD, "/etc/group");
    getgroups(0, NULL);
    getgroups(0, NULL);
    getegid();
    read_regular_file(AT_FDCWD, "/etc/security/limits.conf");
    read_limits_folder("/etc/security/limits.d");

    // The machine: CPUs, the real-time budget, autogroups, the control group.
    read_kernel_file(AT_FDCWD, "/sys/devices/system/cpu/online");
    read_kernel_file(AT_FDCWD, "/proc/sys/kernel/sched_rt_runtime_us");
    read_kernel_file(AT_FDCWD, "/proc/sys/kernel/sched_rt_period_us");
    read_kernel_file(AT_FDCWD, "/proc/sys/kernel/sched_autogroup_enabled");
    read_kernel_file(AT_FDCWD, "/proc/self/autogroup");
    read_kernel_file(AT_FDCWD, "/proc/self/cgroup");
    struct utsname system;
    uname(&system);
    read_kernel_file(AT_FDCWD, "/proc/self/mountinfo");
    for (int round = 0; round < 2; ++round) {
        read_kernel_file(AT_FDCWD, "/sys/fs/cgroup/cpu/cpu.rt_runtime_us");
        read_kernel_file(AT_FDCWD, "/sys/fs/cgroup/cpu/cpu.rt_period_us");
    }
    access("/.dockerenv", F_OK);
    list_folder("/run/systemd/sessions");
    list_folder("/run/systemd/seats");

    // The kernel: its preemption model, its scheduler, the priority ranges.
    read_kernel_file(AT_FDCWD, "/sys/kernel/realtime");
    read_kernel_file(AT_FDCWD, "/sys/kernel/debug/sched/preempt");
    read_kernel_file(AT_FDCWD, "/proc/cmdline");
    char config[sizeof "/boot/config-" + sizeof system.release];
    snprintf(config, sizeof config, "/boot/config-%s", system.release);
    read_kernel_file(AT_FDCWD, config);
    read_kernel_file(AT_FDCWD, "/sys/kernel/sched_ext/state");
    access("/sys/kernel", F_OK);
    ask_priority_ranges();

    // The threads, a sandbox's mark, and the trials.
    read_thread_table(tid);
    struct stat status;
    stat("/.flatpak-info", &status);
    make_trials();
}
