// Developer trace output: the stand-in for the system debug output.
// Traces go to standard error only when QUILO_TRACE is set to a non-empty value
// other than "0", or when enabled by the program (the --trace option).
#pragma once

namespace quilo {

void debug_output(const char* text);
// Developer trace: "Th%5d :" with the thread id, then the message (at most 511 characters).
void debug_trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void set_debug_output_enabled(bool on);
bool debug_output_enabled();

}  // namespace quilo
