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
// The CPUs' facts are those of the calling thread's CPUs, as in a process
// without a real-time thread, which is what the benchmark times. What is the
// same on every CPU is read once, what differs per cpufreq policy or per CPU
// for each, and nothing that the report leaves out once another fact is known:
// no idle governor, states or caps without a cpuidle driver, no siblings where
// SMT is off, no list of governors where every policy's governor is
// performance already.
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
// into a buffer of its own size, and /proc/interrupts, which is read to its end
// a buffer at a time.
enum { buffer_size = 64 * 1024, directory_buffer_size = 32 * 1024 };

// The first page of /proc/cpuinfo holds the first CPU's flags.
enum { page_size = 4096 };

// Room for the numbers of the device interrupts, grown on the first call.
enum { first_interrupts_room = 1024 };

static char* buffer;
static char* entries;
static unsigned* interrupt_numbers;
static size_t interrupts_room;

// The kernel's command line, kept for the preemption model and the isolation.
static char command_line[page_size];

// One open, one read of at most `room` - 1 bytes, one close: what a file holds,
// and how long it is; -1 with errno where it cannot be opened.
static ssize_t read_into(int directory, const char* path, char* into, size_t room) {
    const int file = openat(directory, path, O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return -1;
    }
    const ssize_t count = read(file, into, room - 1);
    close(file);
    if (count >= 0) {
        into[count] = '\0';
    }
    return count;
}

static ssize_t read_whole(int directory, const char* path) {
    return read_into(directory, path, buffer, buffer_size);
}

// A file the kernel writes a record at a time, a page a read at most, as
// mountinfo and uid_map: read until a read returns nothing, since a short
// read is no end there. Its text is not kept: it is only to be learnt.
static void read_records(const char* path) {
    const int file = openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return;
    }
    while (read(file, buffer, buffer_size) > 0) {
    }
    close(file);
}

// The same for a file of a folder given as a format and a number, such as
// "/sys/devices/system/cpu/cpu%d/cpufreq/%s".
static ssize_t read_numbered(const char* format, int number, const char* name) {
    char path[256];
    snprintf(path, sizeof path, format, number, name);
    return read_whole(AT_FDCWD, path);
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

// The CPUs of a kernel list ("0-3,8", or "0 1 2" as cpufreq writes them) added
// to `cpus`, as far as it reads as one.
static void add_cpu_list(const char* text, cpu_set_t* cpus) {
    while (*text >= '0' && *text <= '9') {
        char* end;
        const unsigned long first = strtoul(text, &end, 10);
        unsigned long last = first;
        if (*end == '-') {
            last = strtoul(end + 1, &end, 10);
        }
        for (unsigned long cpu = first; cpu <= last && cpu < CPU_SETSIZE; ++cpu) {
            CPU_SET(cpu, cpus);
        }
        text = *end == ',' || *end == ' ' ? end + 1 : end;
    }
}

// Whether a kernel list names any of `cpus`.
static int list_meets(const char* text, const cpu_set_t* cpus) {
    cpu_set_t listed;
    CPU_ZERO(&listed);
    add_cpu_list(text, &listed);
    CPU_AND(&listed, &listed, cpus);
    return CPU_COUNT(&listed) > 0;
}

static int first_cpu(const cpu_set_t* cpus) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, cpus)) {
            return cpu;
        }
    }
    return -1;
}

static const char cpu_file[] = "/sys/devices/system/cpu/cpu%d/%s";

// Each cpufreq policy of the CPUs, once: which CPUs it governs, its governor,
// energy-performance preference (where the driver has one), its limits and
// the hardware's highest frequency. The driver, and the governors it offers,
// are the same for every policy: they are read once, the governors only where
// a policy lowers the frequency, for the remedy.
static void read_frequency(const cpu_set_t* cpus) {
    static const char policy_file[] = "/sys/devices/system/cpu/cpu%d/cpufreq/%s";
    static const char* const limits[] = {"scaling_min_freq", "scaling_max_freq",
                                         "cpuinfo_max_freq"};
    cpu_set_t covered;
    CPU_ZERO(&covered);
    int driver_read = 0;
    int governors_read = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, cpus) || CPU_ISSET(cpu, &covered)) {
            continue;
        }
        if (read_numbered(policy_file, cpu, "affected_cpus") < 0) {
            continue;
        }
        add_cpu_list(buffer, &covered);
        CPU_SET(cpu, &covered);
        read_numbered(policy_file, cpu, "scaling_governor");
        const int lowers = strcmp(buffer, "performance\n") != 0;
        read_numbered(policy_file, cpu, "energy_performance_preference");
        for (size_t index = 0; index < sizeof limits / sizeof limits[0]; ++index) {
            read_numbered(policy_file, cpu, limits[index]);
        }
        if (!driver_read) {
            read_numbered(policy_file, cpu, "scaling_driver");
            driver_read = 1;
        }
        if (lowers && !governors_read) {
            read_numbered(policy_file, cpu, "scaling_available_governors");
            governors_read = 1;
        }
    }
}

// The cpuidle driver; where there is one, its governor, the states of the
// first CPU with the time each takes to leave, and for each CPU the deepest
// state enabled (from the deepest down to the first not disabled) and its
// resume latency cap.
static void read_idle(const cpu_set_t* cpus) {
    if (read_whole(AT_FDCWD, "/sys/devices/system/cpu/cpuidle/current_driver") < 0 ||
        strcmp(buffer, "none\n") == 0) {
        return;
    }
    // Kernels from 5.x on show the governor read-only under its own name.
    if (read_whole(AT_FDCWD, "/sys/devices/system/cpu/cpuidle/current_governor_ro") < 0 &&
        errno == ENOENT) {
        read_whole(AT_FDCWD, "/sys/devices/system/cpu/cpuidle/current_governor");
    }
    const int first = first_cpu(cpus);
    char name[64];
    int states = 0;
    for (;; ++states) {
        snprintf(name, sizeof name, "cpuidle/state%d/name", states);
        if (read_numbered(cpu_file, first, name) < 0) {
            if (errno != ENOENT) {
                return;
            }
            break;
        }
        snprintf(name, sizeof name, "cpuidle/state%d/latency", states);
        read_numbered(cpu_file, first, name);
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, cpus)) {
            continue;
        }
        for (int state = states - 1; state >= 0; --state) {
            snprintf(name, sizeof name, "cpuidle/state%d/disable", state);
            const ssize_t count = read_numbered(cpu_file, cpu, name);
            if ((count < 0 && errno != ENOENT) || (count > 0 && buffer[0] == '0')) {
                break;
            }
        }
        read_numbered(cpu_file, cpu, "power/pm_qos_resume_latency_us");
    }
}

// Whether SMT is on and its control; where it is on, the siblings of each
// CPU not already seen as another's.
static void read_smt(const cpu_set_t* cpus) {
    if (read_whole(AT_FDCWD, "/sys/devices/system/cpu/smt/active") < 0) {
        return;
    }
    const int active = buffer[0] == '1';
    read_whole(AT_FDCWD, "/sys/devices/system/cpu/smt/control");
    if (!active) {
        return;
    }
    cpu_set_t seen;
    CPU_ZERO(&seen);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, cpus) && !CPU_ISSET(cpu, &seen) &&
            read_numbered(cpu_file, cpu, "topology/thread_siblings_list") >= 0) {
            add_cpu_list(buffer, &seen);
        }
    }
}

// Whether the kernel's command line holds the parameter `name`, with a value
// or without.
static int names_parameter(const char* line, const char* name) {
    const size_t length = strlen(name);
    for (const char* at = strstr(line, name); at != NULL; at = strstr(at + 1, name)) {
        const char after = at[length];
        if ((at == line || at[-1] == ' ') &&
            (after == '=' || after == ' ' || after == '\n' || after == '\0')) {
            return 1;
        }
    }
    return 0;
}

// The isolated CPUs, those without the tick, and the isolating parameters of
// the command line, whose "N" and "all" stand for the last possible CPU.
static void read_isolation(ssize_t command_line_length) {
    read_whole(AT_FDCWD, "/sys/devices/system/cpu/isolated");
    read_whole(AT_FDCWD, "/sys/devices/system/cpu/nohz_full");
    static const char* const parameters[] = {"isolcpus", "nohz_full", "rcu_nocbs", "irqaffinity"};
    for (size_t index = 0;
         command_line_length > 0 && index < sizeof parameters / sizeof parameters[0]; ++index) {
        if (names_parameter(command_line, parameters[index])) {
            read_whole(AT_FDCWD, "/sys/devices/system/cpu/possible");
            return;
        }
    }
}

// The numbers of the rows of /proc/interrupts, taken from each line's label as
// the text comes, a read at a time: "  24:" is a device interrupt's, "NMI:"
// and the header are not.
enum LabelPlace { line_start, in_label, rest_of_line };

struct InterruptLabels {
    enum LabelPlace place;
    unsigned number;
    size_t count;
};

static void take_interrupt_labels(struct InterruptLabels* labels, const char* text, size_t length) {
    const char* const end = text + length;
    for (const char* at = text; at < end;) {
        if (labels->place == rest_of_line) {
            const char* newline = memchr(at, '\n', (size_t)(end - at));
            if (newline == NULL) {
                return;
            }
            at = newline + 1;
            labels->place = line_start;
            labels->number = 0;
            continue;
        }
        const char character = *at++;
        if (character == ' ' && labels->place == line_start) {
            continue;
        }
        if (character >= '0' && character <= '9') {
            labels->number = labels->number * 10 + (unsigned)(character - '0');
            labels->place = in_label;
            continue;
        }
        if (character == ':' && labels->place == in_label) {
            if (labels->count == interrupts_room) {
                interrupts_room *= 2;
                interrupt_numbers =
                    realloc(interrupt_numbers, interrupts_room * sizeof *interrupt_numbers);
                if (interrupt_numbers == NULL) {
                    abort();
                }
            }
            interrupt_numbers[labels->count++] = labels->number;
        }
        labels->place = character == '\n' ? line_start : rest_of_line;
        labels->number = 0;
    }
}

// /proc/interrupts to its end, which the kernel gives about a page a read;
// each device interrupt's effective CPUs (its allowed ones where the kernel
// keeps no effective list); and for those delivered to the CPUs, whether
// smp_affinity_list may be written, which says whether the interrupt can be
// moved, and where it may, the CPUs it goes to from its next arrival.
static void read_device_interrupts(const cpu_set_t* cpus) {
    const int file = open("/proc/interrupts", O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return;
    }
    // The header is a line without a label.
    struct InterruptLabels labels = {line_start, 0, 0};
    for (;;) {
        const ssize_t count = read(file, buffer, buffer_size);
        if (count <= 0) {
            break;
        }
        take_interrupt_labels(&labels, buffer, (size_t)count);
    }
    close(file);
    static const char irq_file[] = "/proc/irq/%d/%s";
    char path[64];
    for (size_t index = 0; index < labels.count; ++index) {
        const unsigned number = interrupt_numbers[index];
        ssize_t count = read_numbered(irq_file, (int)number, "effective_affinity_list");
        const int effective = !(count < 0 ? errno == ENOENT : count <= 1);
        if (!effective) {
            count = read_numbered(irq_file, (int)number, "smp_affinity_list");
        }
        if (count < 0 || !list_meets(buffer, cpus)) {
            continue;
        }
        snprintf(path, sizeof path, irq_file, (int)number, "smp_affinity_list");
        struct stat status;
        if (stat(path, &status) == 0 && effective && (status.st_mode & S_IWUSR)) {
            read_whole(AT_FDCWD, path);
        }
    }
}

// The machine: a hypervisor's type, or else the first CPU's hypervisor flag;
// the time stolen from the CPUs; the clocksource and the timers' resolution;
// transparent huge pages; swap.
static void read_machine(void) {
    if (read_whole(AT_FDCWD, "/sys/hypervisor/type") < 0 && errno == ENOENT) {
        read_into(AT_FDCWD, "/proc/cpuinfo", buffer, page_size + 1);
    }
    read_whole(AT_FDCWD, "/proc/stat");
    read_whole(AT_FDCWD, "/sys/devices/system/clocksource/clocksource0/current_clocksource");
    struct timespec resolution;
    clock_getres(CLOCK_MONOTONIC, &resolution);
    clock_getres(CLOCK_MONOTONIC_COARSE, &resolution);
    if (read_whole(AT_FDCWD, "/sys/kernel/mm/transparent_hugepage/enabled") >= 0) {
        read_whole(AT_FDCWD, "/sys/kernel/mm/transparent_hugepage/defrag");
    }
    read_whole(AT_FDCWD, "/proc/meminfo");
}

void system_call_floor(void) {
    static int set_up;
    if (!set_up) {
        buffer = malloc(buffer_size);
        entries = malloc(directory_buffer_size);
        interrupts_room = first_interrupts_room;
        interrupt_numbers = malloc(interrupts_room * sizeof *interrupt_numbers);
        if (buffer == NULL || entries == NULL || interrupt_numbers == NULL) {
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
    read_records("/proc/self/uid_map");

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
    read_records("/proc/self/mountinfo");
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

    // The kernel: its command line, its preemption model (PREEMPT_DYNAMIC's
    // choice from debugfs, else the command line, else the built default),
    // sched_ext.
    const ssize_t command_line_length =
        read_into(AT_FDCWD, "/proc/cmdline", command_line, sizeof command_line);
    struct utsname system;
    uname(&system);
    read_whole(AT_FDCWD, "/sys/kernel/realtime");
    if (strstr(system.version, "PREEMPT_DYNAMIC") != NULL &&
        read_whole(AT_FDCWD, "/sys/kernel/debug/sched/preempt") < 0 &&
        (command_line_length < 0 || !names_parameter(command_line, "preempt"))) {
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

    // What else takes a thread's time on its CPUs.
    read_frequency(&cpus);
    read_idle(&cpus);
    read_smt(&cpus);
    read_isolation(command_line_length);
    read_device_interrupts(&cpus);
    read_machine();

    struct stat sandbox_mark;
    stat("/.flatpak-info", &sandbox_mark);
    make_trials();
}
