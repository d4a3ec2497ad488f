#include "dictation/native_hotkey/raw_input.h"

#include <utility>

namespace app_lib::dictation::native_hotkey::platform {

RawInput::RawInput(KeyName key_name, ScrollingValuators scrolling, std::function<bool(int)> still_down)
    : key_name_(std::move(key_name)), scrolling_(std::move(scrolling)), still_down_(std::move(still_down)) {}

std::vector<RawKeyEvent> RawInput::take(int evtype, const XIRawEvent& raw, brisel_core::sync::SteadyTime now) {
  const std::string buttons(kPointerButton);
  std::vector<RawKeyEvent> out;
  auto add = [&out](std::vector<RawKeyEvent> events) {
    for (auto& event : events) out.push_back(std::move(event));
  };
  switch (evtype) {
    case XI_RawKeyPress:
    case XI_RawKeyRelease: {
      // Keys outside the six go together under one name: the dispatcher only needs to know that
      // some other key is down beside a chord.
      const char* name = key_name_(raw.detail);
      if (evtype == XI_RawKeyPress) add(held_.let_go_of_stale_keys(raw.detail, now, still_down_));
      add(held_.change(name ? std::string(name) : std::string(kOtherKey), raw.detail, evtype == XI_RawKeyPress, now));
      break;
    }
    case XI_RawButtonPress:
    case XI_RawButtonRelease:
      add(held_.change(buttons, HeldKeys::kButtonBase + raw.detail, evtype == XI_RawButtonPress, now));
      break;
    case XI_RawMotion:
      if (scrolls(raw)) {
        // A wheel step that no held button already reports.
        add(held_.change(buttons, HeldKeys::kButtonBase - 1, true, now));
        add(held_.change(buttons, HeldKeys::kButtonBase - 1, false, now));
      }
      break;
    default:
      break;
  }
  return out;
}

// The event's values are packed: one for each valuator its mask sets, in the valuators' order.
bool RawInput::scrolls(const XIRawEvent& raw) {
  auto found = scrolling_by_device_.find(raw.sourceid);
  if (found == scrolling_by_device_.end()) found = scrolling_by_device_.emplace(raw.sourceid, scrolling_(raw.sourceid)).first;
  const auto& scrolling = found->second;
  if (scrolling.empty() || !raw.valuators.mask || !raw.valuators.values) return false;
  const double* value = raw.valuators.values;
  for (int i = 0; i < raw.valuators.mask_len * 8; ++i) {
    if (!XIMaskIsSet(raw.valuators.mask, i)) continue;
    if (scrolling.contains(i) && *value != 0) return true;
    ++value;
  }
  return false;
}

}  // namespace app_lib::dictation::native_hotkey::platform
