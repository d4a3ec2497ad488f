// The destination operations of the webhooks repository: rows the pages create and change as
// places a meeting's outcome is sent to.
#include "database/repositories/secret_fields.h"
#include "database/repositories/webhooks.h"
#include "text/unicode.h"

namespace brisel_core::database::repositories::webhooks {

namespace {

std::string_view payload_mode(bool send_transcript) { return send_transcript ? "full_content" : "metadata_only"; }

}  // namespace

DbResult<models::Webhook> WebhooksRepository::create_destination(Pool& pool, secrets::SecretStore& secrets, std::string_view name,
                                                                 std::string_view url, std::string_view secret,
                                                                 bool send_transcript, bool send_consent) {
  auto created = create(pool, secrets, text::trim_unicode_space(url), std::nullopt, {"outcome.created", "outcome.updated"},
                        payload_mode(send_transcript));
  if (!created) return std::unexpected(created.error());
  {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    auto named = (*conn)->execute("UPDATE webhooks SET name = ?, send_consent = ? WHERE id = ?",
                                  {text::trim_unicode_space(name), send_consent, created->id});
    if (!named) return std::unexpected(named.error());
  }
  // The secret is the user's own, kept exactly as given (spaces included).
  if (!secret.empty()) {
    if (auto stored = secret_fields::write(secrets, secrets::names::webhook_secret(created->id), secret); !stored) {
      return std::unexpected(stored.error());
    }
  }
  auto read = get(pool, secrets, created->id);
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::unexpected(DbError::row_not_found());
  return std::move(**read);
}

DbResult<bool> WebhooksRepository::update_destination(Pool& pool, std::string_view id, std::string_view name, std::string_view url,
                                                      bool send_transcript, bool send_consent) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto changed = (*conn)->execute(
      "UPDATE webhooks SET name = ?, url = ?, payload_mode = ?, send_consent = ?, updated_at = ? WHERE id = ?",
      {text::trim_unicode_space(name), text::trim_unicode_space(url), payload_mode(send_transcript), send_consent, now_utc(), id});
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

DbResult<bool> WebhooksRepository::set_auto_tag(Pool& pool, std::string_view id, const std::optional<std::string>& tag) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  bool found = true;
  const auto now = now_utc();
  auto done = (*conn)->transaction([&](Connection& c) -> DbResult<void> {
    if (tag) {
      // One destination per tag: whoever held it (in any letter case, as the column compares) lets it go.
      auto moved = c.execute("UPDATE webhooks SET auto_tag = NULL, updated_at = ? WHERE auto_tag = ? AND id != ?", {now, *tag, id});
      if (!moved) return std::unexpected(moved.error());
    }
    auto changed = c.execute("UPDATE webhooks SET auto_tag = ?, updated_at = ? WHERE id = ?", {tag, now, id});
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0) {
      // An unknown destination must not strip another one's rule: undo the move above.
      found = false;
      return std::unexpected(DbError::row_not_found());
    }
    return {};
  });
  if (!found) return false;
  if (!done) return std::unexpected(done.error());
  return true;
}

}  // namespace brisel_core::database::repositories::webhooks
