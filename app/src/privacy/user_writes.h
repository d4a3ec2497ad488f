// The user's own writes into the library from the pages: a line's correction (and the vocabulary
// it teaches), a title, a note, a speaker's or a voice's name, a tag, a vocabulary term, the
// recording's extras; and a write-up asked of the pages' text or of the stored lines. While an erasure or delete-everything runs, waits to run or is still to
// answer, each is refused with the reason, which the page shows, keeping what was typed: a write
// that landed after the run's scrub of the library would keep what the run removes beside its
// complete receipt. Each write is short, and is made in the same step that finds no run, as a
// recording's start is, so that a run and a write never pass each other.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "settings/privacy/erasure_run.h"

namespace app_lib::privacy {

// `write`, declared as a command, refused during a run.
template <typename T, typename... P>
auto refused_during_removal(std::expected<T, std::string> (*write)(P...)) {
  return [write](P... params) -> std::expected<T, std::string> {
    std::optional<std::expected<T, std::string>> written;
    namespace erasure = brisel_core::settings::privacy::erasure;
    if (!erasure::RUNNING.take_if_free([&] { written.emplace(write(std::forward<P>(params)...)); })) {
      return std::unexpected(std::string(erasure::kWaitForErasure));
    }
    return std::move(*written);
  };
}

}  // namespace app_lib::privacy
