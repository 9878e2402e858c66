#pragma once

// What the tests of the look-ups share: a variable of the environment set for
// a test's span, and a look-up's result as one line of text.

#include <cstdlib>
#include <optional>
#include <string>

#include "facts.hpp"

namespace broker_fixtures {

// Sets a variable of the environment, or unsets it where the value is nothing,
// for as long as it lives; then puts back what was there.
class EnvironmentVariable {
  public:
    EnvironmentVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;
    ~EnvironmentVariable() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// "limits 20 -15 200000", or "unavailable (what: why)".
inline std::string describe(const kiv::diagnostics::Fact<kiv::diagnostics::BrokerLimits>& limits) {
    if (const auto* known = kiv::diagnostics::known(limits)) {
        return "limits " + std::to_string(known->max_real_time_priority) + " " +
               std::to_string(known->min_nice_level) + " " + std::to_string(known->rttime_usec_max);
    }
    const auto& failure = std::get<kiv::diagnostics::Unavailable>(limits);
    return "unavailable (" + failure.what_failed + ": " + failure.reason + ")";
}

}  // namespace broker_fixtures
