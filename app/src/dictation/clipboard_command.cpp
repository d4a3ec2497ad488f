/*
 * Registers a single asynchronous page command that hands its text argument to the text
 * insertion's clipboard writer and returns that writer's result, error string included, unchanged.
 */
#include "dictation/clipboard_command.h"

#include "dictation/text_insert.h"
#include "ipc/command_kit.h"
#include "ipc/command_table.h"

namespace app_lib::dictation::clipboard_command {
namespace {

std::expected<void, std::string> write_clipboard_text(shell::AppHandle& app, std::string text) {
  return text_insert::desktop::write_clipboard_text(app, text);
}

}  // namespace

void register_commands(ipc::CommandTable& table) {
  table.add(ipc::command("write_clipboard_text", ipc::Mode::Async, ipc::Area::Dictation, write_clipboard_text, "text"));
}

}  // namespace app_lib::dictation::clipboard_command
