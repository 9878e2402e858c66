#pragma once

// The verdict lines for what else on a real-time thread's CPUs takes its time,
// written beside the section of facts about those CPUs and listed among the
// verdicts' entries: for each kind of delay, how it is written and whether
// it was found.

#include <string>

#include "report/report_entries.hpp"

namespace kiv::diagnostics::rendering {

void append_frequency_delay(std::string& out, const Report& report);
bool frequency_delay_found(const Report& report);
void append_idle_delay(std::string& out, const Report& report);
bool idle_delay_found(const Report& report);
void append_interrupts_delay(std::string& out, const Report& report);
bool interrupts_delay_found(const Report& report);
void append_smt_delay(std::string& out, const Report& report);
bool smt_delay_found(const Report& report);
void append_faults_delay(std::string& out, const Report& report);
bool faults_delay_found(const Report& report);
void append_machine_delay(std::string& out, const Report& report);
bool machine_delay_found(const Report& report);
// Where none was found on any set of CPUs.
void append_no_delays(std::string& out, const Report& report);
bool no_delays_found(const Report& report);

}  // namespace kiv::diagnostics::rendering
