// Diagnostics of brisel-mcp: one line each on standard error, never on standard output, which
// belongs to the protocol. The level comes from BRISEL_MCP_LOG (error, warn, info, debug, trace
// or off); without it only errors are written.
#pragma once

#include <string_view>

namespace brisel_mcp::log {

enum class Level { Off = 0, Error, Warn, Info, Debug, Trace };

// Reads BRISEL_MCP_LOG once.
void init_from_environment();
bool enabled(Level level);
void write(Level level, std::string_view message);

inline void error(std::string_view m) { write(Level::Error, m); }
inline void warn(std::string_view m) { write(Level::Warn, m); }
inline void info(std::string_view m) { write(Level::Info, m); }
inline void debug(std::string_view m) { write(Level::Debug, m); }

}  // namespace brisel_mcp::log
