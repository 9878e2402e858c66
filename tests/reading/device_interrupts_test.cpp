// The interrupts on a real-time thread's CPUs: /proc/interrupts as x86, arm64,
// old i686 kernels and virtual machines write it and as nothing should, whole
// and in pieces; the reader against made-up machines in folders of their own,
// against one mounted over /proc in a mount namespace of its own, and against
// this machine's own files.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "forked_child.hpp"
#include "reading/device_interrupts.hpp"
#include "reading/gather.hpp"
#include "reading/kernel_files.hpp"
#include "run_process.hpp"
#include "temporary_files.hpp"

namespace kiv::diagnostics {

std::ostream& operator<<(std::ostream& stream, const std::vector<std::uint64_t>& counts) {
    for (std::size_t index = 0; index < counts.size(); ++index) {
        stream << (index == 0 ? "" : ",") << counts[index];
    }
    return stream;
}

// For failure messages, found by the type's namespace.
void PrintTo(const InterruptTable& table, std::ostream* stream) {
    *stream << "\ncolumns";
    for (const unsigned cpu : table.columns) {
        *stream << ' ' << cpu;
    }
    *stream << ", counted";
    for (const unsigned cpu : table.counted_cpus) {
        *stream << ' ' << cpu;
    }
    *stream << ", passed over " << table.lines_passed_over << '\n';
    for (const NumberedInterruptRow& row : table.numbered) {
        *stream << row.number << ": [" << row.counts << "] chip '" << row.chip << "' hardware '"
                << row.hardware << "' actions";
        for (const std::string& action : row.actions) {
            *stream << " '" << action << "'";
        }
        *stream << '\n';
    }
    for (const SystemInterruptRow& row : table.system) {
        *stream << row.name << ": [" << row.counts << "]";
        if (row.system_wide) {
            *stream << " system-wide " << *row.system_wide;
        }
        *stream << " '" << row.description << "'\n";
    }
}

namespace {

using namespace std::string_view_literals;
using test_support::TemporaryFolder;

// Rows as the kernel writes them, on a laptop of four CPUs with interrupt
// remapping: legacy interrupts through the IO-APIC, one that two drivers
// share, MSI and MSI-X vectors named by their PCI device, one that no driver
// holds now, then x86's own interrupts, two of which are counted for the
// whole system.
constexpr std::string_view laptop =
    "            CPU0       CPU1       CPU2       CPU3       \n"
    "   0:         11          0          0          0 IR-IO-APIC    2-edge      timer\n"
    "   1:          0          0          0       1208 IR-IO-APIC    1-edge      i8042\n"
    "  16:          0         93          0          0 IR-IO-APIC   16-fasteoi   i801_smbus, "
    "idma64.0\n"
    " 124:          0          0          0      41562 IR-PCI-MSI-0000:00:14.0    0-edge      "
    "xhci_hcd\n"
    " 126:      12054          7          0          0 IR-PCI-MSIX-0000:02:00.0    1-edge      "
    "nvme0q1\n"
    " 130:          0          0          0          0 IR-PCI-MSI-0000:00:1f.3    0-edge\n"
    " NMI:          4          3          3          4   Non-maskable interrupts\n"
    " LOC:    1919871    1711722    1810211    1621021   Local timer interrupts\n"
    " RES:     146203     121881     133922     118337   Rescheduling interrupts\n"
    " ERR:          0\n"
    " MIS:          7\n";

NumberedInterruptRow numbered(unsigned number, std::vector<std::uint64_t> counts, std::string chip,
                              std::string hardware, std::vector<std::string> actions) {
    return {.number = number,
            .counts = std::move(counts),
            .chip = std::move(chip),
            .hardware = std::move(hardware),
            .actions = std::move(actions)};
}

SystemInterruptRow per_cpu(std::string name, std::vector<std::uint64_t> counts,
                           std::string description) {
    return {.name = std::move(name), .counts = std::move(counts), .description = description};
}

SystemInterruptRow system_wide(std::string name, std::uint64_t count) {
    return {.name = std::move(name), .system_wide = count};
}

TEST(InterruptTable, ReadsTheRowsOfEachKernelsForm) {
    struct Case {
        std::string_view what;
        std::string_view text;
        CpuList cpus;
        InterruptTable expected;
    };
    const std::vector<Case> cases{
        {"an x86 laptop, for two of its CPUs",
         laptop,
         {1, 3},
         {.columns = {0, 1, 2, 3},
          .counted_cpus = {1, 3},
          .numbered =
              {
                  numbered(0, {0, 0}, "IR-IO-APIC", "2-edge", {"timer"}),
                  numbered(1, {0, 1208}, "IR-IO-APIC", "1-edge", {"i8042"}),
                  numbered(16, {93, 0}, "IR-IO-APIC", "16-fasteoi", {"i801_smbus", "idma64.0"}),
                  numbered(124, {0, 41562}, "IR-PCI-MSI-0000:00:14.0", "0-edge", {"xhci_hcd"}),
                  numbered(126, {7, 0}, "IR-PCI-MSIX-0000:02:00.0", "1-edge", {"nvme0q1"}),
                  numbered(130, {0, 0}, "IR-PCI-MSI-0000:00:1f.3", "0-edge", {}),
              },
          .system =
              {
                  per_cpu("NMI", {3, 4}, "Non-maskable interrupts"),
                  per_cpu("LOC", {1711722, 1621021}, "Local timer interrupts"),
                  per_cpu("RES", {121881, 118337}, "Rescheduling interrupts"),
                  system_wide("ERR", 0),
                  system_wide("MIS", 7),
              }}},
        // CPUs 3 and 6 are offline: their columns are missing, and each
        // count belongs to the CPU its column's header names.
        {"an x86 server with CPUs offline",
         "            CPU0       CPU1       CPU2       CPU4       CPU5       CPU7       \n"
         "  38:          1          2          3          4          5          6 "
         "IR-PCI-MSIX-0000:5e:00.0    4-edge      nvme0q4\n"
         " LOC:         10         20         30         40         50         60   Local timer "
         "interrupts\n",
         {3, 4, 5},
         {.columns = {0, 1, 2, 4, 5, 7},
          .counted_cpus = {4, 5},
          .numbered = {numbered(38, {4, 5}, "IR-PCI-MSIX-0000:5e:00.0", "4-edge", {"nvme0q4"})},
          .system = {per_cpu("LOC", {40, 50}, "Local timer interrupts")}}},
        // The trigger in words after the hardware interrupt, and a count of
        // ten digits straight after an IPI row's colon, as arm64 writes them.
        {"an arm64 board with a GICv3 and its ITS",
         "           CPU0       CPU1       CPU2       CPU3       \n"
         " 11:     210412     198310     205511     201202     GICv3  27 Level     arch_timer\n"
         " 48:          0          0       1202       3001   ITS-MSI 524289 Edge      nvme0q1\n"
         "IPI0:1210871005      12082      11003      10472       Rescheduling interrupts\n"
         "IPI3:         0          0          0          0       CPU stop (for crash dump) "
         "interrupts\n"
         "Err:          0\n",
         {2, 3},
         {.columns = {0, 1, 2, 3},
          .counted_cpus = {2, 3},
          .numbered = {numbered(11, {205511, 201202}, "GICv3", "27 Level", {"arch_timer"}),
                       numbered(48, {1202, 3001}, "ITS-MSI", "524289 Edge", {"nvme0q1"})},
          .system =
              {
                  per_cpu("IPI0", {11003, 10472}, "Rescheduling interrupts"),
                  per_cpu("IPI3", {0, 0}, "CPU stop (for crash dump) interrupts"),
                  system_wide("Err", 0),
              }}},
        // A guest's virtio devices, and a Xen guest's event channels, which
        // have a handler's name where the others have the hardware interrupt.
        {"virtual machines",
         "           CPU0       CPU1       \n"
         " 24:          1          0  IO-APIC   5-edge      ACPI:Ged\n"
         " 36:          0     498953  PCI-MSIX-0000:00:02.0   1-edge      virtio1-req.0\n"
         " 52:       3101          0   xen-dyn    -event     xenbus\n",
         {0},
         {.columns = {0, 1},
          .counted_cpus = {0},
          .numbered = {numbered(24, {1}, "IO-APIC", "5-edge", {"ACPI:Ged"}),
                       numbered(36, {0}, "PCI-MSIX-0000:00:02.0", "1-edge", {"virtio1-req.0"}),
                       numbered(52, {3101}, "xen-dyn", "-event", {"xenbus"})}}},
        // Older kernels write the chip and the flow handler as one word, with
        // no hardware interrupt; handlers' names may hold spaces.
        {"an old i686 kernel",
         "           CPU0       CPU1       \n"
         "  0:        124          0   IO-APIC-edge      timer\n"
         " 16:          0       2231   IO-APIC-fasteoi   uhci_hcd:usb3, Intel HDA , i915\n"
         "NMI:          0          0   Non-maskable interrupts\n",
         {0, 1},
         {.columns = {0, 1},
          .counted_cpus = {0, 1},
          .numbered = {numbered(0, {124, 0}, "IO-APIC-edge", "", {"timer"}),
                       numbered(16, {0, 2231}, "IO-APIC-fasteoi", "",
                                {"uhci_hcd:usb3", "Intel HDA", "i915"})},
          .system = {per_cpu("NMI", {0, 0}, "Non-maskable interrupts")}}},
        {"no CPU asked about",
         laptop.substr(0, laptop.find("\n 124:") + 1),
         {},
         {.columns = {0, 1, 2, 3},
          .numbered = {numbered(0, {}, "IR-IO-APIC", "2-edge", {"timer"}),
                       numbered(1, {}, "IR-IO-APIC", "1-edge", {"i8042"}),
                       numbered(16, {}, "IR-IO-APIC", "16-fasteoi", {"i801_smbus", "idma64.0"})}}},
        {"CPUs without a column",
         laptop.substr(0, laptop.find("\n   1:") + 1),
         {4, 5, 200},
         {.columns = {0, 1, 2, 3},
          .numbered = {numbered(0, {}, "IR-IO-APIC", "2-edge", {"timer"})}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        EXPECT_EQ(interrupt_table_in(test.text, test.cpus), test.expected);
    }
}

// The kernel's rows are read by their width of 11 bytes a count; a row whose
// counts sit otherwise, narrower or wider, is read count by count, and the
// same counts come out of both.
TEST(InterruptTable, ReadsRowsOfOtherWidthsCountByCount) {
    const std::string header = "           CPU0       CPU1       CPU2       CPU3       \n";
    for (const std::string_view row : {
             // The kernel's own.
             " 40:          1          2          3          4  IO-APIC   5-edge      acpi\n"sv,
             // Narrower.
             " 40: 1 2 3 4 IO-APIC 5-edge acpi\n"sv,
             "40:1          2          3          4  IO-APIC   5-edge      acpi\n"sv,
             // A count of eleven digits in a column not asked about, which
             // moves the columns after it.
             " 40:          1          2 12345678901          4  IO-APIC   5-edge      acpi\n"sv,
             // One column short of its width just before the last.
             " 40:          1          2         3          4  IO-APIC   5-edge      acpi\n"sv,
             // Aligned up to the last, which is wider.
             " 40:          1          2          3           4  IO-APIC   5-edge      acpi\n"sv,
         }) {
        SCOPED_TRACE(std::string(row));
        const auto table = interrupt_table_in(header + std::string(row), {1, 3});
        ASSERT_TRUE(table.has_value());
        EXPECT_EQ(table->lines_passed_over, 0U);
        EXPECT_EQ(table->numbered,
                  std::vector{numbered(40, {2, 4}, "IO-APIC", "5-edge", {"acpi"})});
    }
    // Where a row read count by count has too few, it is passed over, though
    // the text where its last count would be looks like one.
    const auto short_row = interrupt_table_in(
        header + " 40: 1 2 3  IO-APIC   5-edge           7 acpi\n", {1, 3});
    ASSERT_TRUE(short_row.has_value());
    EXPECT_EQ(short_row->lines_passed_over, 1U);
}

// A row that breaks the file's form is passed over and counted, and the rows
// around it still read.
TEST(InterruptTable, PassesOverRowsOutOfForm) {
    struct Case {
        std::string_view line;
        std::size_t passed_over;
    };
    for (const auto& test : std::vector<Case>{
             {" 24:          1\n", 1},
             {" 24:          1          2x IO-APIC\n", 1},
             {" 24:          1         -2 IO-APIC\n", 1},
             {" 24:          1,         2 IO-APIC\n", 1},
             {" 24          1          2 IO-APIC\n", 1},
             {":          1          2 IO-APIC\n", 1},
             {"N MI:          1          2   Non-maskable interrupts\n", 1},
             // Numbers that do not ascend, or do not fit.
             {" 23:          1          2 IO-APIC   9-fasteoi   acpi\n", 1},
             {" 20:          1          2 IO-APIC   9-fasteoi   acpi\n", 1},
             {" 99999999999:          1          2 IO-APIC\n", 1},
             {" 24: 18446744073709551616          2 IO-APIC\n", 1},
             {" 24:          1 18446744073709551616 IO-APIC\n", 1},
             // A named row with fewer counts than columns, or none.
             {"LOC:          1   Local timer interrupts\n", 1},
             {"LOC:\n", 1},
             {"ERR: 18446744073709551616\n", 1},
             {"ERR:          0 x\n", 1},
             {"garbage\n", 1},
             {"\n", 0},
             {"      \n", 0},
             {" 24:          1          2 IO-APIC   9-fasteoi   acpi\n", 0},
         }) {
        SCOPED_TRACE(std::string(test.line));
        const std::string text = std::string("           CPU0       CPU1       \n") +
                                 " 23:          5          6 IO-APIC   1-edge      i8042\n" +
                                 std::string(test.line) +
                                 " 30:          7          8 IO-APIC   8-edge      rtc0\n";
        const auto table = interrupt_table_in(text, {0, 1});
        ASSERT_TRUE(table.has_value());
        EXPECT_EQ(table->lines_passed_over, test.passed_over);
        ASSERT_GE(table->numbered.size(), 2U);
        EXPECT_EQ(table->numbered.front(), numbered(23, {5, 6}, "IO-APIC", "1-edge", {"i8042"}));
        EXPECT_EQ(table->numbered.back(), numbered(30, {7, 8}, "IO-APIC", "8-edge", {"rtc0"}));
        EXPECT_EQ(table->numbered.size(),
                  test.passed_over == 0 && test.line.starts_with(" 24") ? 3U : 2U);
    }
}

TEST(InterruptTable, IsNothingWithoutItsHeader) {
    for (const std::string_view text : {
             ""sv,
             "\n"sv,
             "garbage\n"sv,
             " 24:          1          0  IO-APIC   5-edge      ACPI:Ged\n"sv,
             "           CPU1       CPU0\n"sv,
             "           CPU0       CPU0\n"sv,
             "           CPU0       CPUx\n"sv,
             "           CPU0       GPU1\n"sv,
             "           CPU0 CPU-1\n"sv,
             "           CPU0 CPU+1\n"sv,
             "           CPU0CPU1\n"sv,
             "           CPU0       CPU1"sv,
         }) {
        SCOPED_TRACE(std::string(text));
        EXPECT_EQ(interrupt_table_in(text, {0, 1}), std::nullopt);
    }
    EXPECT_EQ(interrupt_table_in("  CPU0  CPU4  \n", {4}),
              (InterruptTable{.columns = {0, 4}, .counted_cpus = {4}}));
}

// A text cut short ends with a line that lacks its newline, whole as it may
// seem: it is passed over, and what came before it still reads.
TEST(InterruptTable, PassesOverALastLineCutShort) {
    const std::string_view whole = laptop.substr(0, laptop.find(" 124:"));
    for (
        const std::string_view cut : {
            "  17:"sv,
            "  17:          0"sv,
            "  17:          0          0          0          1"sv,
            "  17:          0          0          0          1 IR-IO-APIC   17-fasteoi   snd_hda"sv,
        }) {
        SCOPED_TRACE(std::string(cut));
        const auto table = interrupt_table_in(std::string(whole) + std::string(cut), {0});
        ASSERT_TRUE(table.has_value());
        EXPECT_EQ(table->lines_passed_over, 1U);
        ASSERT_EQ(table->numbered.size(), 3U);
        EXPECT_EQ(table->numbered.back().number, 16U);
    }
}

// Pieces as reads give them: a page at a time from the kernel, any size from
// a file, a row cut anywhere.
TEST(InterruptTableParser, ReadsTheSameTableWhateverPiecesTheTextComesIn) {
    const CpuList cpus{0, 3};
    const auto whole = interrupt_table_in(laptop, cpus);
    ASSERT_TRUE(whole.has_value());
    for (const std::size_t size : {1, 2, 3, 5, 7, 11, 64, 100, 4096}) {
        SCOPED_TRACE(size);
        InterruptTableParser parser(cpus);
        for (std::size_t at = 0; at < laptop.size(); at += size) {
            parser.feed(laptop.substr(at, size));
        }
        EXPECT_EQ(parser.finish(), whole);
    }
}

// Rows left out of the table are asked about in order, each once and only
// once found in form, and still counted; the numbers must ascend across them.
TEST(InterruptTableParser, KeepsTheRowsItIsToldToAndCountsTheOthers) {
    const std::string text = std::string("           CPU0       CPU1       \n") +
                             "  1:          5          6 IO-APIC   1-edge      i8042\n" +
                             "  8:          1          x IO-APIC   8-edge      rtc0\n" +
                             "  9:          7          8 IO-APIC   9-fasteoi   acpi\n" +
                             "  4:          0          0 IO-APIC   4-edge      ttyS0\n" +
                             " 12:          3          4 IO-APIC  12-edge      i8042\n" +
                             "LOC:         10         20   Local timer interrupts\n";
    std::vector<unsigned> asked;
    InterruptTableParser parser({1}, [&asked](unsigned number) {
        asked.push_back(number);
        return number == 9;
    });
    parser.feed(text);
    const auto table = parser.finish();
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(asked, (std::vector<unsigned>{1, 9, 12}));
    EXPECT_EQ(parser.numbered_rows(), 3U);
    EXPECT_EQ(table->numbered, std::vector{numbered(9, {8}, "IO-APIC", "9-fasteoi", {"acpi"})});
    EXPECT_EQ(table->system, std::vector{per_cpu("LOC", {20}, "Local timer interrupts")});
    EXPECT_EQ(table->lines_passed_over, 2U);

    // The architecture's own rows counted alone, as the reader asks: the
    // same table without them.
    InterruptTableParser without_system({1}, [](unsigned number) { return number == 9; },
                                        InterruptTableParser::SystemRows::counted_alone);
    without_system.feed(text);
    auto expected = *table;
    expected.system.clear();
    EXPECT_EQ(without_system.finish(), expected);
}

TEST(InterruptTableParser, PassesOverALineTooLongToKeepAndReadsOn) {
    const std::string header = "           CPU0       CPU1       \n";
    const std::string long_row = " 24:" + std::string(longest_interrupts_line, ' ') + "1 2\n";
    const std::string next_row = " 30:          7          8 IO-APIC   8-edge      rtc0\n";
    for (const std::size_t piece : {std::size_t{1} << 16, long_row.size() + 100}) {
        SCOPED_TRACE(piece);
        const std::string text = header + long_row + next_row + long_row;
        InterruptTableParser parser({0, 1});
        for (std::size_t at = 0; at < text.size(); at += piece) {
            parser.feed(std::string_view(text).substr(at, piece));
        }
        const auto table = parser.finish();
        ASSERT_TRUE(table.has_value());
        EXPECT_EQ(table->lines_passed_over, 2U);
        EXPECT_EQ(table->numbered,
                  std::vector{numbered(30, {7, 8}, "IO-APIC", "8-edge", {"rtc0"})});
    }
    // A header too long to keep is none.
    EXPECT_EQ(interrupt_table_in(std::string(longest_interrupts_line, ' ') + "CPU0\n", {0}),
              std::nullopt);
}

// One line per fact of what was read, the folder standing in for /proc written
// as <proc>, so a test can set it beside what it expects.
std::string described(const DeviceInterrupts& interrupts, const std::string& proc) {
    std::ostringstream text;
    const auto list = [](const CpuList& cpus) {
        std::string written;
        for (const unsigned cpu : cpus) {
            written += (written.empty() ? "" : ",") + std::to_string(cpu);
        }
        return written.empty() ? std::string("none") : written;
    };
    text << "cpus " << list(interrupts.cpus) << ", counted " << list(interrupts.counted_cpus)
         << "; " << interrupts.numbered_interrupts << " numbered, " << interrupts.lines_passed_over
         << " passed over, " << interrupts.affinity_unreadable << " unreadable";
    if (interrupts.first_unreadable) {
        std::string what = interrupts.first_unreadable->what_failed;
        if (what.starts_with(proc)) {
            what.replace(0, proc.size(), "<proc>");
        }
        text << " (" << what << ": " << interrupts.first_unreadable->reason << ")";
    }
    text << '\n';
    for (const DeviceInterrupt& interrupt : interrupts.on_cpus) {
        text << interrupt.row.number << ' ' << interrupt.row.chip << " [" << interrupt.row.hardware
             << "]";
        for (std::size_t index = 0; index < interrupt.row.actions.size(); ++index) {
            text << (index == 0 ? " " : ", ") << interrupt.row.actions[index];
        }
        text << ": " << interrupt.count_on_cpus;
        if (!interrupt.row.counts.empty()) {
            text << " (" << interrupt.row.counts << ")";
        }
        text << "; "
             << (interrupt.affinity_file == AffinityFile::effective ? "effective " : "allowed ")
             << list(interrupt.affinity) << "; ";
        if (const bool* can = known(interrupt.can_be_moved)) {
            text << (*can ? "can be moved" : "fixed");
        } else {
            text << "unknown";
        }
        text << '\n';
    }
    return text.str();
}

// A made-up machine from tests/fixtures/interrupts/<name>, copied into a folder
// of the test's own, so that the files its read-only list names can be made
// read-only, as the kernel makes them for an interrupt that cannot be moved:
// git keeps no such permissions.
class FixtureMachine {
  public:
    explicit FixtureMachine(const std::string& name) {
        const std::filesystem::path source =
            std::filesystem::path(INTERRUPT_FIXTURES_DIRECTORY) / name;
        std::filesystem::copy(source, folder_.path(), std::filesystem::copy_options::recursive);
        std::istringstream read_only(test_support::read_file(source / "read-only"));
        for (std::string path; std::getline(read_only, path);) {
            EXPECT_EQ(chmod((folder_ / path).c_str(), 0444), 0) << path;
        }
    }
    std::string proc() const { return folder_ / "proc"; }

  private:
    TemporaryFolder folder_{"interrupts"};
};

TEST(DeviceInterrupts, AreThoseDeliveredToTheCpusAsked) {
    struct Case {
        std::string_view fixture;
        CpuList cpus;
        CountsPerCpu counts;
        std::string_view expected;
    };
    for (const auto& test : std::vector<Case>{
             // CPU 3 is offline, so only 4 and 5 are counted. Interrupt 33 is
             // allowed on every CPU but delivered to CPU 1 alone; 41 has no
             // effective affinity, and 42 an empty one, so the allowed CPUs
             // stand in; 24 has no folder and 44 a list that is none. The
             // nvme queues' affinity is the kernel's to manage.
             {"x86-server",
              {3, 4, 5},
              CountsPerCpu::summed,
              "cpus 3,4,5, counted 4,5; 17 numbered, 0 passed over, 2 unreadable "
              "(<proc>/irq/24/smp_affinity_list: No such file or directory)\n"
              "16 IR-IO-APIC [16-fasteoi] ehci_hcd:usb1, i801_smbus: 12; effective 4; "
              "can be moved\n"
              "38 IR-PCI-MSIX-0000:5e:00.0 [4-edge] nvme0q4: 6610; effective 4; fixed\n"
              "39 IR-PCI-MSIX-0000:5e:00.0 [5-edge] nvme0q5: 5920; effective 5; fixed\n"
              "41 IR-PCI-MSIX-0000:3b:00.0 [0-edge] ice-0000:3b:00.0:misc: 2; "
              "allowed 0,1,2,3,4,5,6,7; can be moved\n"
              "42 IR-PCI-MSIX-0000:3b:00.0 [1-edge] ice-0000:3b:00.0-TxRx-0: 55; "
              "allowed 2,3,4; can be moved\n"
              "43 IR-PCI-MSIX-0000:3b:00.0 [2-edge] ice-0000:3b:00.0-TxRx-1: 829; effective 4; "
              "can be moved\n"},
             // The per-CPU timer and performance counters have no single
             // target, so their allowed CPUs stand in.
             {"arm64",
              {2, 3},
              CountsPerCpu::kept,
              "cpus 2,3, counted 2,3; 6 numbered, 0 passed over, 0 unreadable\n"
              "11 GICv3 [27 Level] arch_timer: 406713 (205511,201202); allowed 0,1,2,3; fixed\n"
              "13 GICv3 [23 Level] arm-pmu: 0 (0,0); allowed 0,1,2,3; fixed\n"
              "15 GICv3 [79 Level] eth0: 8812 (0,8812); effective 3; can be moved\n"
              "48 ITS-MSI [524289 Edge] nvme0q1: 4203 (1202,3001); effective 3; fixed\n"},
             {"arm64",
              {0},
              CountsPerCpu::summed,
              "cpus 0, counted 0; 6 numbered, 0 passed over, 0 unreadable\n"
              "11 GICv3 [27 Level] arch_timer: 210412; allowed 0,1,2,3; fixed\n"
              "13 GICv3 [23 Level] arm-pmu: 0; allowed 0,1,2,3; fixed\n"
              "14 GICv3 [33 Level] uart-pl011: 412; effective 0; can be moved\n"
              "47 ITS-MSI [524288 Edge] nvme0q0: 21; effective 0; fixed\n"},
         }) {
        SCOPED_TRACE(test.fixture);
        const FixtureMachine machine{std::string(test.fixture)};
        const auto interrupts = read_device_interrupts(test.cpus, test.counts, machine.proc());
        ASSERT_NE(known(interrupts), nullptr) << std::get<Unavailable>(interrupts).what_failed
                                              << ": " << std::get<Unavailable>(interrupts).reason;
        EXPECT_EQ(described(*known(interrupts), machine.proc()), test.expected);
    }
}

TEST(DeviceInterrupts, AreUnavailableWithoutTheirTable) {
    const TemporaryFolder folder("interrupts");
    const std::string proc = folder / "proc";
    ASSERT_EQ(mkdir(proc.c_str(), 0755), 0);
    EXPECT_EQ(read_device_interrupts({0}, CountsPerCpu::summed, proc),
              (Fact<DeviceInterrupts>{Unavailable{.what_failed = proc + "/interrupts",
                                                  .reason = system_error_text(ENOENT)}}));
    ASSERT_TRUE(test_support::write_file(proc + "/interrupts", "not the interrupts\n"));
    EXPECT_EQ(read_device_interrupts({0}, CountsPerCpu::summed, proc),
              (Fact<DeviceInterrupts>{Unavailable{.what_failed = proc + "/interrupts",
                                                  .reason = "unexpected contents"}}));
    ASSERT_EQ(unlink((proc + "/interrupts").c_str()), 0);
    // A pipe in the file's place, which no one writes to, cannot stall the reader.
    ASSERT_EQ(mkfifo((proc + "/interrupts").c_str(), 0600), 0);
    EXPECT_EQ(read_device_interrupts({0}, CountsPerCpu::summed, proc),
              (Fact<DeviceInterrupts>{Unavailable{.what_failed = proc + "/interrupts",
                                                  .reason = "unexpected contents"}}));
}

// With the default paths, in a mount namespace of the test's own, over whose
// /proc/interrupts and /proc/irq the made-up server is mounted.
TEST(DeviceInterrupts, ReadFromProcByDefault) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting over /proc needs root";
    }
    const FixtureMachine machine("x86-server");
    const std::string seen = test_support::in_a_child_process([&machine]() -> std::string {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("skip: no mount namespace of its own: ") + std::strerror(errno);
        }
        if (mount((machine.proc() + "/interrupts").c_str(), "/proc/interrupts", nullptr, MS_BIND,
                  nullptr) != 0 ||
            mount((machine.proc() + "/irq").c_str(), "/proc/irq", nullptr, MS_BIND, nullptr) != 0) {
            return std::string("skip: cannot mount over /proc: ") + std::strerror(errno);
        }
        const auto interrupts = read_device_interrupts({3, 4, 5});
        if (const auto* failure = std::get_if<Unavailable>(&interrupts)) {
            return "unavailable (" + failure->what_failed + ": " + failure->reason + ")";
        }
        return described(*known(interrupts), "/proc");
    });
    if (seen.starts_with("skip: ")) {
        GTEST_SKIP() << seen;
    }
    const auto by_path = read_device_interrupts({3, 4, 5}, CountsPerCpu::summed, machine.proc());
    ASSERT_NE(known(by_path), nullptr);
    EXPECT_EQ(seen, described(*known(by_path), machine.proc()));
    EXPECT_NE(
        seen.find("\n38 IR-PCI-MSIX-0000:5e:00.0 [4-edge] nvme0q4: 6610; effective 4; fixed\n"),
        std::string::npos)
        << seen;
}

// The CPUs in a list as the kernel writes it, read the plain way.
CpuList plain_cpu_list(std::string_view text) {
    CpuList cpus;
    std::istringstream ranges{std::string(text)};
    for (std::string range; std::getline(ranges, range, ',');) {
        unsigned first = 0;
        unsigned last = 0;
        char dash = 0;
        std::istringstream numbers(range);
        numbers >> first;
        last = first;
        if (numbers >> dash) {
            numbers >> last;
        }
        for (unsigned cpu = first; cpu <= last; ++cpu) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

// A /proc/interrupts read the plain way: each numbered row's counts on the
// given CPUs, summed, by number.
std::map<unsigned, std::uint64_t> plain_counts(const std::string& text, const CpuList& cpus) {
    std::istringstream lines(text);
    std::string header;
    std::getline(lines, header);
    std::istringstream names(header);
    std::vector<bool> counted;
    for (std::string name; names >> name;) {
        counted.push_back(std::binary_search(cpus.begin(), cpus.end(),
                                             static_cast<unsigned>(std::stoul(name.substr(3)))));
    }
    std::map<unsigned, std::uint64_t> sums;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string label;
        fields >> label;
        if (label.size() < 2 || label.find_first_not_of("0123456789") != label.size() - 1) {
            continue;
        }
        std::uint64_t& sum = sums[static_cast<unsigned>(std::stoul(label))];
        for (const bool is_counted : counted) {
            std::uint64_t count = 0;
            fields >> count;
            sum += is_counted ? count : 0;
        }
    }
    return sums;
}

// The interrupts whose folder names a CPU among `cpus`, read the plain way.
std::vector<unsigned> plain_numbers_on(const std::string& proc,
                                       const std::map<unsigned, std::uint64_t>& numbers,
                                       const CpuList& cpus) {
    std::vector<unsigned> on;
    for (const auto& [number, sum] : numbers) {
        const std::string folder = proc + "/irq/" + std::to_string(number) + "/";
        std::string list = test_support::read_file(folder + "effective_affinity_list");
        if (list.empty() || list == "\n") {
            list = test_support::read_file(folder + "smp_affinity_list");
        }
        const CpuList affinity = plain_cpu_list(list);
        if (std::find_first_of(affinity.begin(), affinity.end(), cpus.begin(), cpus.end()) !=
            affinity.end()) {
            on.push_back(number);
        }
    }
    return on;
}

std::vector<unsigned> numbers_of(const DeviceInterrupts& interrupts) {
    std::vector<unsigned> numbers;
    for (const DeviceInterrupt& interrupt : interrupts.on_cpus) {
        numbers.push_back(interrupt.row.number);
    }
    return numbers;
}

// A machine of eight CPUs and 40 device interrupts that the benchmarks'
// script makes, read for its isolated CPUs, against plain readings of the
// files it wrote.
TEST(DeviceInterrupts, OfTheSimulatedMachineMatchItsFiles) {
    if (!test_support::can_run("python3")) {
        GTEST_SKIP() << "the simulated machine is written by a python3 script";
    }
    const TemporaryFolder folder("simulated-machine");
    test_support::RunOptions options;
    options.arguments = {"--cpus", "8", "--interrupts", "40", folder.path()};
    const auto made = test_support::run_process(SIMULATED_MACHINE_PATH, options);
    ASSERT_EQ(made.exit_status, 0) << made.standard_error;
    const std::string proc = folder / "proc";
    const auto isolated =
        parse_cpu_list(test_support::read_file(folder / "sys/devices/system/cpu/isolated"));
    ASSERT_TRUE(isolated.has_value());
    ASSERT_FALSE(isolated->empty());

    const auto interrupts = read_device_interrupts(*isolated, CountsPerCpu::kept, proc);
    ASSERT_NE(known(interrupts), nullptr) << std::get<Unavailable>(interrupts).what_failed << ": "
                                          << std::get<Unavailable>(interrupts).reason;
    const auto sums = plain_counts(test_support::read_file(proc + "/interrupts"), *isolated);
    EXPECT_EQ(known(interrupts)->numbered_interrupts, 40U);
    EXPECT_EQ(known(interrupts)->numbered_interrupts, sums.size());
    EXPECT_EQ(known(interrupts)->counted_cpus, *isolated);
    EXPECT_EQ(known(interrupts)->affinity_unreadable, 0U);
    EXPECT_EQ(numbers_of(*known(interrupts)), plain_numbers_on(proc, sums, *isolated));
    bool some_fixed = false;
    for (const DeviceInterrupt& interrupt : known(interrupts)->on_cpus) {
        SCOPED_TRACE(interrupt.row.number);
        EXPECT_EQ(interrupt.count_on_cpus, sums.at(interrupt.row.number));
        EXPECT_EQ(interrupt.row.counts.size(), isolated->size());
        struct stat status {};
        ASSERT_EQ(
            stat((proc + "/irq/" + std::to_string(interrupt.row.number) + "/smp_affinity_list")
                     .c_str(),
                 &status),
            0);
        EXPECT_EQ(interrupt.can_be_moved, (Fact<bool>{(status.st_mode & S_IWUSR) != 0}));
        some_fixed = some_fixed || !std::get<bool>(interrupt.can_be_moved);
    }
    // The script gives each CPU a queue of the NVMe drive, whose affinity the
    // kernel manages.
    EXPECT_TRUE(some_fixed);
    EXPECT_EQ(known(interrupts)->lines_passed_over, 0U);
}

// This machine's own files, read for the CPUs this thread may run on: what
// is returned must agree with the files read before and after it.
TEST(DeviceInterrupts, OfThisMachineAgreeWithItsFiles) {
    std::vector<unsigned long> mask(affinity_mask_first_words);
    CpuList cpus;
    ASSERT_EQ(read_affinity(0, mask, cpus), 0);
    const std::string before = test_support::read_file("/proc/interrupts");
    if (before.empty()) {
        GTEST_SKIP() << "no /proc/interrupts here";
    }
    const auto interrupts = read_device_interrupts(cpus);
    const std::string after = test_support::read_file("/proc/interrupts");
    ASSERT_NE(known(interrupts), nullptr) << std::get<Unavailable>(interrupts).what_failed << ": "
                                          << std::get<Unavailable>(interrupts).reason;
    const DeviceInterrupts& read = *known(interrupts);
    EXPECT_EQ(read.cpus, cpus);
    EXPECT_TRUE(std::includes(cpus.begin(), cpus.end(), read.counted_cpus.begin(),
                              read.counted_cpus.end()));
    EXPECT_EQ(read.lines_passed_over, 0U);
    const auto sums_before = plain_counts(before, read.counted_cpus);
    const auto sums_after = plain_counts(after, read.counted_cpus);
    EXPECT_EQ(read.numbered_interrupts, sums_before.size());
    EXPECT_LE(read.on_cpus.size(), read.numbered_interrupts);
    EXPECT_EQ(numbers_of(read), plain_numbers_on("/proc", sums_before, cpus));
    for (const DeviceInterrupt& interrupt : read.on_cpus) {
        SCOPED_TRACE(interrupt.row.number);
        EXPECT_TRUE(share_a_cpu(interrupt.affinity, cpus));
        EXPECT_TRUE(interrupt.row.counts.empty());
        if (sums_before.contains(interrupt.row.number) &&
            sums_after.contains(interrupt.row.number)) {
            EXPECT_LE(sums_before.at(interrupt.row.number), interrupt.count_on_cpus);
            EXPECT_LE(interrupt.count_on_cpus, sums_after.at(interrupt.row.number));
        }
        EXPECT_NE(known(interrupt.can_be_moved), nullptr);
    }
}

}  // namespace
}  // namespace kiv::diagnostics
