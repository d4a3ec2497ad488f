// The pages' one way to the clipboard: their scripts cannot reach it (the desktop shell turns that
// off), so their Copy buttons write through the same clipboard the text insertion uses.
#pragma once

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::dictation::clipboard_command {

// "write_clipboard_text" {text}: replaces the clipboard's content with the text.
void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::dictation::clipboard_command
