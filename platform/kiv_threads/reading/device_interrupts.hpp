#pragma once

// The interrupts that can make a real-time thread late on the CPUs it may run
// on: the device interrupts delivered there, from /proc/interrupts and each
// one's /proc/irq/<n>/effective_affinity_list. The parser also reads the rows
// of the architecture's own per-CPU interrupts (the local timer, rescheduling
// and the other interrupts between CPUs), which the report does not show, so
// the reader keeps them out. The parser takes text, whole or in pieces,
// so made-up files can test it; the reader takes the folder it reads as /proc,
// so a made-up folder can stand in for the kernel's.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "facts.hpp"

namespace kiv::diagnostics {

// Lines longer than this are passed over: a row of the kernel's takes 11
// bytes a CPU, so this is room for some 95,000 CPUs.
inline constexpr std::size_t longest_interrupts_line = std::size_t{1} << 20;

// Reads the text of /proc/interrupts in pieces of any size, as they come from
// the kernel, keeping the counts of the asked CPUs' columns alone; the others
// are stepped over, not converted. The first line must be the header, which
// names the CPU of each column ("CPU0 CPU1 CPU3", in ascending order). Each
// further line is a row: a label without spaces and a colon, then a count for
// each column, digits set apart by spaces (the first may follow the colon
// directly), then what the row says of the interrupt. The kernel gives each
// count 11 bytes, a space and 10 places: where the counted columns and the last
// lie at that width from the first count, each a space and a count
// right-aligned in its 10 places, the row is read by that width and the other
// columns' bytes are not looked at; any other row is read count by count. A
// label of digits
// numbers an interrupt; the numbers ascend. Any other label names one of the
// architecture's own, whose row holds a count for each column, or else one
// count and nothing after it, for the whole system. Blank lines are ignored;
// a row out of that form, a line longer than longest_interrupts_line, and a
// last line that lacks its newline, which is what a cut text ends with, are
// passed over and counted. What it keeps grows with the text alone, and with
// one line at most while a line comes in pieces.
class InterruptTableParser {
  public:
    // Says whether the numbered row of an interrupt goes into the table,
    // once the row has been read and found in form; the others are counted
    // alone. Called in the order of the rows.
    using KeepRow = std::function<bool(unsigned number)>;

    // Whether the rows of the architecture's own interrupts go into the table.
    enum class SystemRows { kept, counted_alone };

    // `cpus` in ascending order. Without `keep`, every numbered row goes into
    // the table.
    explicit InterruptTableParser(const CpuList& cpus, KeepRow keep = {},
                                  SystemRows system_rows = SystemRows::kept);

    void feed(std::string_view piece);
    // The table, once the whole text was fed; nothing where its first line is
    // no header.
    std::optional<InterruptTable> finish();
    // The numbered rows read in form, those kept out of the table among them.
    std::size_t numbered_rows() const { return numbered_rows_; }

  private:
    void read_line(std::string_view line);
    void read_header(std::string_view line);
    void read_row(std::string_view line);
    std::optional<std::size_t> read_counts_of_row(std::string_view line, std::size_t after_label,
                                                  std::vector<std::uint64_t>& counts) const;

    void pass_over_line();

    enum class State { header, rows, not_interrupts };
    State state_ = State::header;
    CpuList cpus_;
    KeepRow keep_;
    SystemRows system_rows_;
    std::size_t numbered_rows_ = 0;
    // The last numbered row's number, which the next must exceed.
    std::optional<unsigned> last_number_{};
    // The counts of the row being read, kept from one row to the next.
    std::vector<std::uint64_t> row_counts_{};
    // For each column, its place among the counted CPUs, or `not_counted`.
    std::vector<std::size_t> place_of_column_{};
    // The counted columns, in ascending order.
    std::vector<std::size_t> counted_columns_{};
    // The line that the last piece began and did not end.
    std::string partial_line_{};
    // Passing over a line too long to keep, up to its newline.
    bool skipping_long_line_ = false;
    InterruptTable table_{};
};

// The whole text of /proc/interrupts, read for the CPUs `cpus` (in ascending
// order); nothing where its first line is no header.
std::optional<InterruptTable> interrupt_table_in(std::string_view text, const CpuList& cpus);

// Whether the device interrupts keep their counts CPU by CPU, or summed alone.
enum class CountsPerCpu { summed, kept };

inline constexpr std::string_view proc_folder = "/proc";

// /proc/interrupts is read no further than this, however long it grows.
inline constexpr std::size_t longest_interrupts_text = std::size_t{256} << 20;

// Reads /proc/interrupts once, in pieces of a page or a row each as the kernel
// gives them, and, for each numbered interrupt as its row comes, its
// irq/<n>/effective_affinity_list (or its smp_affinity_list, see
// AffinityFile): the device interrupts delivered to any of `cpus` (in
// ascending order), and for each of them whether it can be moved, from the
// permissions of its smp_affinity_list. Only their rows are kept. `proc`
// stands for /proc.
Fact<DeviceInterrupts> read_device_interrupts(const CpuList& cpus,
                                              CountsPerCpu counts = CountsPerCpu::summed,
                                              std::string_view proc = proc_folder);

}  // namespace kiv::diagnostics
