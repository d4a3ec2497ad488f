#include "log/log.h"

#include <gtest/gtest.h>

namespace {

using brisel_core::log::Filter;
using brisel_core::log::Level;

TEST(LogFilter, MostSpecificDirectiveWins) {
  const Filter filter = Filter::parse("info,ort=warn,app_lib::audio=debug,app_lib::audio::pipeline=error");
  const std::vector<std::pair<const char*, Level>> cases = {
      {"brisel", Level::Info},
      {"ort", Level::Warn},
      {"ort::session", Level::Warn},
      {"orta", Level::Info},  // a different target that merely shares letters
      {"app_lib::audio", Level::Debug},
      {"app_lib::audio::devices", Level::Debug},
      {"app_lib::audio::pipeline::vad", Level::Error},
      {"app_lib::audiox", Level::Info},
  };
  for (const auto& [target, level] : cases) EXPECT_EQ(filter.max_level(target), level) << target;
}

TEST(LogFilter, SkipsWhatDoesNotParse) {
  const Filter filter = Filter::parse(" debug , =info, x=loud,,ort = WARN ");
  EXPECT_EQ(filter.max_level("anything"), Level::Debug);
  EXPECT_EQ(filter.max_level("ort"), Level::Warn);
  EXPECT_EQ(filter.max_level("x"), Level::Debug);
  EXPECT_EQ(Filter::parse("").max_level("anything"), Level::Error);
  EXPECT_FALSE(Filter::parse("off").enabled(Level::Error, "a"));
}

TEST(LogFilter, SinkSeesOnlyWhatPasses) {
  brisel_core::log::init("warn,chatty=debug");
  std::vector<std::string> seen;
  brisel_core::log::set_sink([&](Level, std::string_view target, std::string_view message) {
    seen.push_back(std::string(target) + ": " + std::string(message));
  });
  brisel_core::log::info("quiet", "dropped {}", 1);
  brisel_core::log::debug("chatty::inner", "kept {}", 2);
  brisel_core::log::error("quiet", "kept {}", 3);
  brisel_core::log::set_sink(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"chatty::inner: kept 2", "quiet: kept 3"}));
}

}  // namespace
