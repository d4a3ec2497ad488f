// Events whose payload text is owned by the sender: for a payload whose key order is part of its
// form, which a JSON value (keys sorted) would not keep.
#pragma once

#include <string>
#include <string_view>

#include "shell/event_bus.h"

namespace app_lib::shell {

// As EventBus::emit: the pages get `payload_json` exactly as it is; the back-end listeners get its
// parsed value. Throws what parsing throws when the text is not JSON.
void emit_text(EventBus& bus, std::string_view name, const std::string& payload_json);

}  // namespace app_lib::shell
