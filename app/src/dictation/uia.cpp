// On Linux this is a stand-in for the Windows accessibility interface (`uia`): it reads no text
// field, so it answers nothing.

#include "dictation/uia.h"

namespace app_lib::dictation::uia {

std::optional<FocusSnapshot> snapshot_focused_element() { return std::nullopt; }

std::optional<std::string> read_element_text(const std::vector<std::int32_t>&) { return std::nullopt; }

}  // namespace app_lib::dictation::uia
