// On Linux this is a stand-in for the Windows accessibility interface (`uia`): it reads no text
// field, so it answers nothing.
// The focused text field as the accessibility interface names it: a snapshot after a paste, and
// reading the field back later, for the correction check. This desktop offers neither, so both
// answer nothing and no correction is ever learned from a dictation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace app_lib::dictation::uia {

struct FocusSnapshot {
  std::vector<std::int32_t> element;  // names the focused element to the accessibility interface
  std::string field_text;             // its text when the snapshot was taken
};

// The focused field and its text; none on this desktop.
std::optional<FocusSnapshot> snapshot_focused_element();
// The current text of the element; none on this desktop.
std::optional<std::string> read_element_text(const std::vector<std::int32_t>& element);

}  // namespace app_lib::dictation::uia
