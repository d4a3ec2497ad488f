// Whether the main window is in front. Heavy model work waits here while the application is in
// the background, where the graphics processor is not available to it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace brisel_core::foreground {

// How often a waiter looks at the gate when nothing wakes it.
inline constexpr std::chrono::milliseconds kPollInterval{500};

// The current flag; true at process start.
bool is_foreground();

// Stores the flag and returns the previous one. A change from background to front adds one to the
// epoch, so a waiter can tell a fresh return to the front from a flag that merely still reads true.
bool set_foreground(bool foreground);

// Number of returns to the front since process start.
std::uint64_t foreground_epoch();

// Blocks until the gate opens or `cancel` is set; the caller reads `cancel` to tell which.
// Without `past_epoch` the gate is open while the flag is true; with it, only once the epoch has
// moved past that value and the flag is true. Logs once per wait that `name` is waiting.
void wait_for_foreground_named(std::optional<std::uint64_t> past_epoch,
                               const std::shared_ptr<std::atomic<bool>>& cancel, std::string_view name);

// wait_for_foreground_named with the work name "Work".
void wait_for_foreground(std::optional<std::uint64_t> past_epoch, const std::shared_ptr<std::atomic<bool>>& cancel);

}  // namespace brisel_core::foreground
