/*
 * Asks the session bus daemon whether a service name can be called, using GIO's blocking calls.
 * The lookup for a current owner comes first, and the list of startable names is read only when
 * that answer is a definite no. A failed connection or an unanswered question comes back as an
 * empty optional, kept apart from false, so callers must test for a value before reading it.
 */
#include "platform/session_bus.h"

#include <gio/gio.h>

namespace app_lib::platform::session_bus {
namespace {

// Applies to each question separately: a name without an owner takes two, so up to 2 x 3000 = 6000
// ms. Getting the connection is not covered by it.
constexpr int kBusTimeoutMs = 3000;

// The bus's own answer to `method`, or null when it gave none.
GVariant* ask_bus(GDBusConnection* bus, const char* method, GVariant* arguments, const GVariantType* answer) {
  // GIO checks the reply against `answer` and fails the call on another type, so a non-null reply
  // can be unpacked without a further check. The caller owns that reply and must unref it.
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, arguments, answer,
                                     G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr);
}

std::optional<bool> has_owner(GDBusConnection* bus, const std::string& name) {
  GVariant* reply = ask_bus(bus, "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"));
  if (!reply) return std::nullopt;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

std::optional<bool> activatable(GDBusConnection* bus, const std::string& name) {
  GVariant* reply = ask_bus(bus, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"));
  if (!reply) return std::nullopt;
  GVariantIter* names = nullptr;
  g_variant_get(reply, "(as)", &names);
  bool found = false;
  // "&s" lends a pointer into the reply's own data instead of a copy, so `listed` is not freed and
  // the reply must outlive the loop.
  const gchar* listed = nullptr;
  while (!found && g_variant_iter_next(names, "&s", &listed)) found = name == listed;
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return found;
}

}  // namespace

std::optional<bool> service_present(const std::string& name) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::optional<bool> present = has_owner(bus, name);
  // If this second question gets no answer, the earlier false is replaced by none: not owned does
  // not prove that the service cannot be started.
  if (present && !*present) present = activatable(bus, name);
  // The connection is shared by the whole process; this gives back only the reference taken above.
  g_object_unref(bus);
  return present;
}

}  // namespace app_lib::platform::session_bus
