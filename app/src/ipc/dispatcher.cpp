#include "ipc/dispatcher.h"

#include <exception>

#include "log/log.h"

namespace app_lib::ipc {
namespace {

// A command that throws is a fault in the command; the page still gets an answer and the process
// keeps running.
Reply run(const CommandTable::Entry& entry, Args& args) {
  try {
    return entry.handler(args);
  } catch (const std::exception& e) {
    brisel_core::log::error("app_lib::ipc::dispatcher", "Command {} failed unexpectedly: {}", entry.command->name, e.what());
    return fail(std::string(entry.command->name) + " failed: " + e.what());
  }
}

}  // namespace

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

bool dispatch_command(const CommandTable& table, shell::AppHandle& app, Request request, Responder responder) {
  const CommandTable::Entry* entry = table.find(request.name);
  if (!entry) return false;
  if (entry->command->mode == Mode::Sync) {
    Args args(entry->command->name, request, app, &responder);
    responder.respond(run(*entry, args));
    return true;
  }
  // Commands may wait on disks, children, the network or the user, so they run on the blocking pool,
  // which grows with the number of commands in flight.
  app.link().spawn_blocking([entry, request = std::move(request), responder = std::move(responder)](shell::AppHandle& app) mutable {
    Args args(entry->command->name, request, app, &responder);
    // A command that took the answer channel over answers by itself; this then delivers nothing.
    responder.respond(run(*entry, args));
  });
  return true;
}

}  // namespace app_lib::ipc
