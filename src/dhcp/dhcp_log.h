// Where the DHCP decision code writes its log lines. The service installs log_line; tests
// install a collector, so that the decisions run without the core.
#pragma once

#include <string>

namespace quilo::dhcp {

using DhcpLogSink = void (*)(int level, const std::string& text);
using DhcpLogLevel = int (*)();
// level_fn, when given, is asked first so that lines above the log level cost nothing.
void set_dhcp_log_sink(DhcpLogSink sink, DhcpLogLevel level_fn = nullptr);
bool dhcp_log_enabled(int level);
void dhcp_log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace quilo::dhcp
