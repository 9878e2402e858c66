#pragma once

// The interrupts that can make a real-time thread late on the CPUs it may run
// on: the device interrupts delivered there, from /proc/interrupts and each
// one's /proc/irq/<n>/effective_affinity_list, and the architecture's own
// per-CPU interrupts counted there (the local timer, rescheduling and the
// other interrupts between CPUs). The parser takes text, whole or in pieces,
// so made-up files can test it; the reader takes the folder it reads as /proc,
// so a made-up folder can stand in for the kernel's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "facts.hpp"

namespace kiv::diagnostics {

// A numbered interrupt's row of /proc/interrupts: "<n>:", a count for each CPU
// column, then what the kernel knows of it, e.g.
// " 129:   0   5120  IR-PCI-MSIX-0000:02:00.0    1-edge      nvme0q1".
struct NumberedInterruptRow {
    unsigned number = 0;
    // On the table's counted CPUs, in their order.
    std::vector<std::uint64_t> counts{};
    // The interrupt chip, e.g. "IR-PCI-MSIX-0000:02:00.0", "IO-APIC", "GICv3";
    // empty where the row ends after its counts.
    std::string chip{};
    // The hardware interrupt and its trigger, as written, e.g. "1-edge" or
    // "27 Level"; empty where the kernel writes neither, as older kernels do.
    std::string hardware{};
    // The names of the handlers that share the interrupt (the devices'
    // drivers), e.g. {"nvme0q1"}; none where no handler holds it.
    std::vector<std::string> actions{};

    bool operator==(const NumberedInterruptRow&) const = default;
};

// A row of the architecture's own interrupts, named rather than numbered, as
// x86's "LOC:" (local timer), "RES:" (rescheduling) and "CAL:" (function
// calls), or arm64's "IPI0:": a count for each CPU and a description. A few,
// as x86's "ERR:" and "MIS:", have one count for the whole system instead.
struct SystemInterruptRow {
    std::string name{};
    // On the table's counted CPUs, in their order; none for a count of the
    // whole system.
    std::vector<std::uint64_t> counts{};
    std::optional<std::uint64_t> system_wide{};
    std::string description{};

    bool operator==(const SystemInterruptRow&) const = default;
};

// What /proc/interrupts says of the CPUs asked about.
struct InterruptTable {
    // The CPU of each count column, as the header names them: those online
    // when the kernel wrote the file, so a number can be missing.
    CpuList columns{};
    // The CPUs asked about that have a column, in ascending order: the counts
    // of each row are theirs.
    CpuList counted_cpus{};
    // In ascending order of number, each number once.
    std::vector<NumberedInterruptRow> numbered{};
    std::vector<SystemInterruptRow> system{};
    // Lines not in the file's form, or cut short, that were passed over.
    std::size_t lines_passed_over = 0;

    bool operator==(const InterruptTable&) const = default;
};

// Lines longer than this are passed over: a row of the kernel's takes 11
// bytes a CPU, so this is room for some 95,000 CPUs.
inline constexpr std::size_t longest_interrupts_line = std::size_t{1} << 20;

// Reads the text of /proc/interrupts in pieces of any size, as they come from
// the kernel, keeping the counts of the asked CPUs' columns alone; the others
// are stepped over, not converted. The first line must be the header, which
// names the CPU of each column ("CPU0 CPU1 CPU3", in ascending order). Each
// further line is a row: a label without spaces and a colon, then a count for
// each column, digits set apart by spaces (the first may follow the colon
// directly), then what the row says of the interrupt. A label of digits
// numbers an interrupt; the numbers ascend. Any other label names one of the
// architecture's own, whose row holds a count for each column, or else one
// count and nothing after it, for the whole system. Blank lines are ignored;
// a row out of that form, a line longer than longest_interrupts_line, and a
// last line that lacks its newline, which is what a cut text ends with, are
// passed over and counted. What it keeps grows with the text alone, and with
// one line at most while a line comes in pieces.
class InterruptTableParser {
  public:
    // `cpus` in ascending order.
    explicit InterruptTableParser(const CpuList& cpus);

    void feed(std::string_view piece);
    // The table, once the whole text was fed; nothing where its first line is
    // no header.
    std::optional<InterruptTable> finish();

  private:
    void read_line(std::string_view line);
    void read_header(std::string_view line);
    void read_row(std::string_view line);

    void pass_over_line();

    enum class State { header, rows, not_interrupts };
    State state_ = State::header;
    CpuList cpus_;
    // For each column, its place among the counted CPUs, or `not_counted`.
    std::vector<std::size_t> place_of_column_{};
    // The line that the last piece began and did not end.
    std::string partial_line_{};
    // Passing over a line too long to keep, up to its newline.
    bool skipping_long_line_ = false;
    InterruptTable table_{};
};

// The whole text of /proc/interrupts, read for the CPUs `cpus` (in ascending
// order); nothing where its first line is no header.
std::optional<InterruptTable> interrupt_table_in(std::string_view text, const CpuList& cpus);

// Which of an interrupt's files told the CPUs it is delivered to.
enum class AffinityFile {
    // effective_affinity_list: the CPUs the interrupt chip actually sends it to.
    effective,
    // smp_affinity_list: the CPUs it may be sent to. Read where the kernel keeps
    // no effective affinity (a kernel without CONFIG_GENERIC_IRQ_EFFECTIVE_AFF_MASK
    // has no such file), or its list is empty, as for a per-CPU interrupt,
    // which goes to each CPU that enabled it, and one not started yet.
    allowed,
    last = allowed,
};

// A device interrupt delivered to one of the CPUs asked about.
struct DeviceInterrupt {
    // As /proc/interrupts has it; its counts are kept only where asked for.
    NumberedInterruptRow row{};
    // Its counts on the counted CPUs, summed: since boot, or since the CPU last
    // came online.
    std::uint64_t count_on_cpus = 0;
    CpuList affinity{};
    AffinityFile affinity_file = AffinityFile::effective;
    // Whether the interrupt may be moved by writing its smp_affinity_list. The
    // kernel refuses that with EIO for a per-CPU interrupt, one whose affinity
    // it manages (such as the queue vectors of a multi-queue device: nvme,
    // many network cards) and one whose chip cannot move it; and it makes the
    // file read-only for them, by its permission bits, when it makes the
    // interrupt's folder. That is the sign read here: the kernel has no file
    // that says "managed". Two cases escape it: an interrupt whose folder was
    // made at boot, before its driver set it up, and a platform that lets no
    // interrupt be moved at all.
    Fact<bool> can_be_moved = false;

    bool operator==(const DeviceInterrupt&) const = default;
};

struct DeviceInterrupts {
    // The CPUs asked about, and those of them that /proc/interrupts counts
    // (the online ones).
    CpuList cpus{};
    CpuList counted_cpus{};
    // All the numbered interrupts that /proc/interrupts lists.
    std::size_t numbered_interrupts = 0;
    // Those delivered to one of the CPUs, by number.
    std::vector<DeviceInterrupt> on_cpus{};
    // Interrupts whose CPUs could not be read, which may land there too, and
    // why the first could not.
    std::size_t affinity_unreadable = 0;
    std::optional<Unavailable> first_unreadable{};
    // The architecture's own interrupts, with their counts on the counted CPUs.
    std::vector<SystemInterruptRow> system{};
    std::size_t lines_passed_over = 0;

    bool operator==(const DeviceInterrupts&) const = default;
};

// Whether the device interrupts keep their counts CPU by CPU, or summed alone.
enum class CountsPerCpu { summed, kept };

inline constexpr std::string_view proc_folder = "/proc";

// /proc/interrupts is read no further than this, however long it grows.
inline constexpr std::size_t longest_interrupts_text = std::size_t{256} << 20;

// Reads /proc/interrupts once, in pieces of a page or a row each as the kernel
// gives them, and then, for each numbered interrupt, its
// irq/<n>/effective_affinity_list (or its smp_affinity_list, see
// AffinityFile): the device interrupts delivered to any of `cpus` (in
// ascending order), and for each of them whether it can be moved, from the
// permissions of its smp_affinity_list. `proc` stands for /proc.
Fact<DeviceInterrupts> read_device_interrupts(const CpuList& cpus,
                                              CountsPerCpu counts = CountsPerCpu::summed,
                                              std::string_view proc = proc_folder);

}  // namespace kiv::diagnostics
