#pragma once

// The environment variables that tell the scripted threads library what to do.
// They are read each time the report is asked for; of those that say what to
// return or throw, the first one set wins.

#include <string_view>

namespace scripted_library {

// A file that gets one line for every time the report is asked for, whatever the
// script says to do then.
inline constexpr std::string_view call_log_variable = "KIV_SCRIPTED_CALL_LOG";

// A file whose bytes, every one of them, are returned as the report.
inline constexpr std::string_view report_file_variable = "KIV_SCRIPTED_REPORT_FILE";

// A message thrown as std::runtime_error.
inline constexpr std::string_view throw_message_variable = "KIV_SCRIPTED_THROW_MESSAGE";

// When set, to anything, an exception of a type not derived from std::exception is
// thrown.
inline constexpr std::string_view throw_unknown_variable = "KIV_SCRIPTED_THROW_UNKNOWN";

}  // namespace scripted_library
