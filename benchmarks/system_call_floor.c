// The fewest system calls that learn what one report shows, written from the
// facts the report shows, not from the library's own list: the floor that
// report_benchmark sets the warm library call against. Plain C, compiled as C,
// with no parsing, judging or formatting and one heap buffer for every read.
//
// How it was written: for each fact of the report, the one call that gives it
// most directly, and where one file gives several facts, that file read once
// (the calling thread's status file gives its seccomp mode, its capability
// sets, the locked memory, no_new_privs, its involuntary switches, its ids and
// its groups). A file is opened, read once into a buffer larger than it, and
// closed; a folder is listed to its end. The paths that depend on the machine
// (the control group's folder, the kernel's configuration) are found as a
// report finds them, from /proc/self/cgroup, /proc/self/mountinfo and uname.
// The trials are made as the report makes them: one scratch thread that tries
// one nice step up and the lowest real-time priority, waited for.
//
// benchmarks/list-system-calls prints, from strace, each call that a warm
// library call makes beyond these, with the reason it is made.

#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

// Larger than any file read here but the kernel's configuration, which is read
// into a buffer of its own size.
enum { buffer_size = 64 * 1024, directory_buffer_size = 32 * 1024 };

static char* buffer;
static char* entries;

// One open, one read, one close: what a file holds, and how long it is.
static ssize_t read_whole(int directory, const char* path) {
    const int file = openat(directory, path, O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return -1;
    }
    const ssize_t count = read(file, buffer, buffer_size - 1);
    close(file);
    if (count >= 0) {
        buffer[count] = '\0';
    }
    return count;
}

// The value after "key:" in the text of a status file, or NULL.
static const char* status_line(const char* text, const char* key) {
    const size_t length = strlen(key);
    for (const char* line = text; line != NULL && *line != '\0';) {
        if (strncmp(line, key, length) == 0 && line[length] == ':') {
            return line + length + 1;
        }
        line = strchr(line, '\n');
        line = line != NULL ? line + 1 : NULL;
    }
    return NULL;
}

// The kernel's configuration is a regular file of a few hundred kilobytes: its
// size, then one read of it.
static void read_configuration(const char* path) {
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return;
    }
    struct stat status;
    if (fstat(file, &status) == 0 && status.st_size > 0) {
        char* text = malloc((size_t)status.st_size + 1);
        if (text != NULL) {
            (void)read(file, text, (size_t)status.st_size + 1);
            free(text);
        }
    }
    close(file);
}

// Calls `each` with every name in an open folder but "." and "..".
static void for_each_name(int directory, void (*each)(int, const char*, void*), void* context) {
    for (;;) {
        const ssize_t filled = getdents64(directory, entries, directory_buffer_size);
        if (filled <= 0) {
            return;
        }
        for (ssize_t offset = 0; offset < filled;) {
            const struct dirent64* entry = (const struct dirent64*)(entries + offset);
            offset += entry->d_reclen;
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
                each(directory, entry->d_name, context);
            }
        }
    }
}

static void read_limits_file(int directory, const char* name, void* context) {
    (void)context;
    const size_t length = strlen(name);
    if (length > 5 && strcmp(name + length - 5, ".conf") == 0) {
        read_whole(directory, name);
    }
}

struct TableContext {
    pid_t calling_thread;
};

// A row of the thread table: the thread's stat line and its CPUs, which the
// calling thread's row has already; and its waits for the calling thread,
// whose status is read already.
static void read_row(int directory, const char* name, void* context) {
    const struct TableContext* table = context;
    const pid_t tid = (pid_t)atoi(name);
    char path[300];
    snprintf(path, sizeof path, "%s/stat", name);
    read_whole(directory, path);
    if (tid != table->calling_thread) {
        cpu_set_t cpus;
        sched_getaffinity(tid, sizeof cpus, &cpus);
    } else {
        snprintf(path, sizeof path, "%s/schedstat", name);
        read_whole(directory, path);
    }
}

// The scratch thread's record: touched by the thread only up to its post.
struct ScratchThread {
    int raise_priority_error;
    int real_time_error;
    sem_t done;
};

static struct ScratchThread scratch;

static void* run_trials(void* argument) {
    struct ScratchThread* thread = argument;
    thread->raise_priority_error = setpriority(PRIO_PROCESS, 0, -1) == 0 ? 0 : errno;
    const struct sched_param parameters = {.sched_priority = 1};
    thread->real_time_error = sched_setscheduler(0, SCHED_FIFO, &parameters) == 0 ? 0 : errno;
    sem_post(&thread->done);
    return NULL;
}

// One scratch thread, born with the caller's asynchronous signals blocked, that
// the caller waits for.
static void make_trials(void) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    sigset_t blocked;
    sigfillset(&blocked);
    pthread_attr_setsigmask_np(&attributes, &blocked);
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, run_trials, &scratch);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        return;
    }
    pthread_detach(thread);
    while (sem_wait(&scratch.done) != 0 && errno == EINTR) {
    }
}

void system_call_floor(void) {
    static int set_up;
    if (!set_up) {
        buffer = malloc(buffer_size);
        entries = malloc(directory_buffer_size);
        if (buffer == NULL || entries == NULL) {
            abort();
        }
        sem_init(&scratch.done, 0, 0);
        set_up = 1;
    }

    // The calling thread's status: its ids, seccomp mode, capability sets,
    // no_new_privs, groups, locked memory and involuntary switches.
    pid_t calling_thread = 0;
    if (read_whole(AT_FDCWD, "/proc/thread-self/status") > 0) {
        const char* pid = status_line(buffer, "Pid");
        calling_thread = pid != NULL ? (pid_t)atoi(pid) : 0;
    }
    // Its program, scheduling, CPUs, and whether the kernel keeps clamps.
    static char program[4096];
    (void)readlink("/proc/self/exe", program, sizeof program);
    struct sched_attr attributes;
    syscall(SYS_sched_getattr, calling_thread, &attributes, sizeof attributes, 0);
    cpu_set_t cpus;
    sched_getaffinity(calling_thread, sizeof cpus, &cpus);
    if (access("/proc/sys/kernel/sched_util_clamp_max", F_OK) != 0) {
        access("/proc/sys/kernel", F_OK);
    }

    // The limits, the security module's label, the user namespace.
    static const int resources[] = {RLIMIT_NICE, RLIMIT_RTPRIO, RLIMIT_RTTIME, RLIMIT_MEMLOCK};
    struct rlimit limit;
    for (size_t index = 0; index < sizeof resources / sizeof resources[0]; ++index) {
        getrlimit(resources[index], &limit);
    }
    read_whole(AT_FDCWD, "/proc/self/attr/current");
    read_whole(AT_FDCWD, "/proc/self/uid_map");

    // What the limits files grant the user.
    read_whole(AT_FDCWD, "/etc/passwd");
    read_whole(AT_FDCWD, "/etc/group");
    read_whole(AT_FDCWD, "/etc/security/limits.conf");
    const int limits = open("/etc/security/limits.d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (limits >= 0) {
        for_each_name(limits, read_limits_file, NULL);
        close(limits);
    }

    // The machine: CPUs, real-time throttling, autogroups.
    read_whole(AT_FDCWD, "/sys/devices/system/cpu/online");
    read_whole(AT_FDCWD, "/proc/sys/kernel/sched_rt_runtime_us");
    read_whole(AT_FDCWD, "/proc/sys/kernel/sched_rt_period_us");
    read_whole(AT_FDCWD, "/proc/sys/kernel/sched_autogroup_enabled");
    read_whole(AT_FDCWD, "/proc/self/autogroup");

    // The control group, where its folder is mounted, its real-time budget;
    // a container's mark and whether the login manager runs.
    char group[512] = "";
    if (read_whole(AT_FDCWD, "/proc/self/cgroup") > 0) {
        const char* line = strstr(buffer, ":cpu:");
        if (line == NULL) {
            line = strstr(buffer, "0::");
        }
        if (line != NULL) {
            sscanf(strchr(line + 1, ':') + 1, "%511[^\n]", group);
        }
    }
    read_whole(AT_FDCWD, "/proc/self/mountinfo");
    char budget[1024];
    snprintf(budget, sizeof budget, "/sys/fs/cgroup/cpu%s/cpu.rt_runtime_us",
             strcmp(group, "/") == 0 ? "" : group);
    read_whole(AT_FDCWD, budget);
    snprintf(budget, sizeof budget, "/sys/fs/cgroup/cpu%s/cpu.rt_period_us",
             strcmp(group, "/") == 0 ? "" : group);
    read_whole(AT_FDCWD, budget);
    if (access("/.dockerenv", F_OK) != 0) {
        access("/run/.containerenv", F_OK);
    }
    access("/run/systemd/sessions", F_OK);

    // The kernel: its preemption model (PREEMPT_DYNAMIC's choice from debugfs,
    // else the command line, else the built default), sched_ext.
    struct utsname system;
    uname(&system);
    read_whole(AT_FDCWD, "/sys/kernel/realtime");
    if (strstr(system.version, "PREEMPT_DYNAMIC") != NULL &&
        read_whole(AT_FDCWD, "/sys/kernel/debug/sched/preempt") < 0 &&
        (read_whole(AT_FDCWD, "/proc/cmdline") < 0 || strstr(buffer, "preempt=") == NULL)) {
        char configuration[sizeof "/boot/config-" + sizeof system.release];
        snprintf(configuration, sizeof configuration, "/boot/config-%s", system.release);
        read_configuration(configuration);
    }
    if (read_whole(AT_FDCWD, "/sys/kernel/sched_ext/state") < 0) {
        access("/sys/kernel", F_OK);
    }

    // The priority ranges of each policy, and the round-robin time slice.
    static const int policies[] = {SCHED_OTHER, SCHED_BATCH, SCHED_IDLE,
                                   SCHED_FIFO,  SCHED_RR,    SCHED_DEADLINE};
    for (size_t index = 0; index < sizeof policies / sizeof policies[0]; ++index) {
        sched_get_priority_min(policies[index]);
        sched_get_priority_max(policies[index]);
    }
    read_whole(AT_FDCWD, "/proc/sys/kernel/sched_rr_timeslice_ms");

    // The thread table, a sandbox's mark, and the trials.
    const int tasks = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks >= 0) {
        struct TableContext table = {calling_thread};
        for_each_name(tasks, read_row, &table);
        close(tasks);
    }
    struct stat sandbox_mark;
    stat("/.flatpak-info", &sandbox_mark);
    make_trials();
}
