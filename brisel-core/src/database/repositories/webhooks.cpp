/*
 * Keeps webhook rows in the database and their signing secrets in a separate secret store, under a
 * name derived from the row id. Reads fetch the rows first and then pass them through fill_secret,
 * which joins each with its secret. No transaction spans both places, so the order of the two
 * writes decides what a failure between them leaves behind. Connections are taken in small scopes
 * that end before the store is used or another helper acquires its own. Failures travel back as
 * DbResult values, while an id without a row comes back as an empty optional or false.
 */
#include "database/repositories/webhooks.h"

#include <openssl/rand.h>

#include <array>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "database/repositories/secret_fields.h"
#include "text/unicode.h"
#include "text/uuid.h"

namespace brisel_core::database::repositories::webhooks {

namespace {

constexpr std::string_view kLogTarget = "brisel_core::database::repositories::webhooks";

// Fills `webhook.secret` from the store, moving a column secret there first.
DbResult<void> fill_secret(Pool& pool, secrets::SecretStore& secrets, models::Webhook& webhook) {
  // The column is NOT NULL: once its secret is in the store it holds the empty text.
  secret_fields::Legacy legacy{webhook.secret, [&pool, id = webhook.id, value = webhook.secret]() -> DbResult<void> {
                                 // Runs with its own connection and its own copies of id and
                                 // value, so it does not depend on the webhook object, whose
                                 // secret field is overwritten further down.
                                 auto conn = pool.acquire();
                                 if (!conn) return std::unexpected(conn.error());
                                 // Matching on the old value as well as the id means that a column
                                 // changed since the row was read is not blanked.
                                 auto changed = (*conn)->execute("UPDATE webhooks SET secret = '' WHERE id = ? AND secret = ?", {id, value});
                                 if (!changed) return std::unexpected(changed.error());
                                 return {};
                               }};
  auto secret = secret_fields::read(secrets, secrets::names::webhook_secret(webhook.id), legacy, kLogTarget);
  if (!secret) return std::unexpected(secret.error());
  // When no secret is found the field becomes empty text, and the webhook is still returned
  // without an error.
  webhook.secret = secret->value_or(std::string());
  return {};
}

DbResult<std::vector<models::Webhook>> with_secrets(Pool& pool, secrets::SecretStore& secrets, std::vector<models::Webhook> rows) {
  for (auto& webhook : rows) {
    // The first secret that cannot be read fails the whole list; rows already filled are dropped
    // with it.
    if (auto filled = fill_secret(pool, secrets, webhook); !filled) return std::unexpected(filled.error());
  }
  return rows;
}

DbResult<std::optional<models::Webhook>> with_secret(Pool& pool, secrets::SecretStore& secrets,
                                                     DbResult<std::optional<models::Webhook>> row) {
  // A database error and a missing row both pass through unchanged, so callers can hand over a
  // fetch result without checking it first.
  if (!row || !*row) return row;
  if (auto filled = fill_secret(pool, secrets, **row); !filled) return std::unexpected(filled.error());
  return row;
}

// Maps the destination switch to the text stored in the payload_mode column. Callers of create and
// update pass that text themselves.
std::string_view payload_mode(bool send_transcript) { return send_transcript ? "full_content" : "metadata_only"; }

}  // namespace

std::string generate_secret() {
  std::array<unsigned char, 32> bytes{};
  // RAND_bytes fails only when the system generator cannot be seeded; a weak secret is worse than none.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("the secure random generator failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  // Each byte gives two digits, high half first: 0xA7 becomes 'a' (10) and then '7', so 32 bytes
  // fill exactly the 64 reserved characters.
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

DbResult<std::string> event_types_text(const std::vector<std::string>& event_types) {
  // dump() throws when a string is not valid UTF-8; the catch turns that into a DbError, so
  // callers see one kind of failure. Two names such as outcome.created and outcome.updated are
  // stored as ["outcome.created","outcome.updated"], and an empty list as [].
  try {
    return nlohmann::json(event_types).dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(DbError::protocol(std::string("Failed to serialize event_types: ") + e.what()));
  }
}

DbResult<models::Webhook> WebhooksRepository::create(Pool& pool, secrets::SecretStore& secrets, std::string_view url,
                                                     const std::optional<std::string>& description,
                                                     const std::vector<std::string>& event_types,
                                                     std::string_view payload_mode) {
  // The id is made here and not by the database because it is needed three times: for the row, for
  // the name of the secret and for taking the row back.
  const std::string id = "webhook-" + text::new_uuid_v4();
  const std::string secret = generate_secret();
  // Serialized before the insert, so event types that cannot be stored fail while nothing has been
  // written.
  auto types = event_types_text(event_types);
  if (!types) return std::unexpected(types.error());
  {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    const auto now = now_utc();
    // The secret column gets empty text and the real secret goes only to the store below. Both
    // timestamps use the same value, so a new row has equal created_at and updated_at.
    auto inserted = (*conn)->execute(
        "INSERT INTO webhooks (id, url, secret, description, event_types, enabled, payload_mode, created_at, updated_at) "
        "VALUES (?, ?, '', ?, ?, 1, ?, ?, ?)",
        {id, url, description, *types, payload_mode, now, now});
    if (!inserted) return std::unexpected(inserted.error());
  }
  if (auto stored = secret_fields::write(secrets, secrets::names::webhook_secret(id), secret); !stored) {
    // A webhook whose secret is lost could never be verified by its receiver: take the row back.
    auto conn = pool.acquire();
    // The result of the delete is ignored on purpose: the caller gets the store's error, which is
    // the cause, whatever becomes of the clean-up.
    if (conn) (void)(*conn)->execute("DELETE FROM webhooks WHERE id = ?", {id});
    return std::unexpected(stored.error());
  }
  // Reading back through get returns the row as the database holds it, with the secret as the
  // store returns it. A row that has vanished in the meantime is reported as not found.
  auto read = get(pool, secrets, id);
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::unexpected(DbError::row_not_found());
  return std::move(**read);
}

DbResult<std::optional<models::Webhook>> WebhooksRepository::get(Pool& pool, secrets::SecretStore& secrets, std::string_view id) {
  // The lambda is called at once to limit the connection's lifetime: it is given up before
  // with_secret runs, which may need a connection of its own to blank the column.
  auto row = [&]() -> DbResult<std::optional<models::Webhook>> {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    return (*conn)->fetch_optional<models::Webhook>("SELECT * FROM webhooks WHERE id = ?", {id}, models::Webhook::from_row);
  }();
  return with_secret(pool, secrets, std::move(row));
}

DbResult<std::vector<models::Webhook>> WebhooksRepository::list(Pool& pool, secrets::SecretStore& secrets) {
  auto rows = [&]() -> DbResult<std::vector<models::Webhook>> {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    return (*conn)->fetch_all<models::Webhook>("SELECT * FROM webhooks ORDER BY created_at DESC", {}, models::Webhook::from_row);
  }();
  if (!rows) return std::unexpected(rows.error());
  return with_secrets(pool, secrets, std::move(*rows));
}

DbResult<std::optional<models::Webhook>> WebhooksRepository::find_by_auto_tag(Pool& pool, secrets::SecretStore& secrets,
                                                                             std::string_view tag) {
  // Only enabled rows count, so a tag held by a disabled webhook finds nothing, even though that
  // row keeps its tag.
  auto row = [&]() -> DbResult<std::optional<models::Webhook>> {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    // The column's NOCASE collation compares the tag without regard to ASCII case.
    return (*conn)->fetch_optional<models::Webhook>("SELECT * FROM webhooks WHERE auto_tag = ? AND enabled = 1 LIMIT 1",
                                                    {tag}, models::Webhook::from_row);
  }();
  return with_secret(pool, secrets, std::move(row));
}

DbResult<std::vector<models::Webhook>> WebhooksRepository::find_enabled_for_event(Pool& pool, secrets::SecretStore& secrets,
                                                                                  std::string_view event_type) {
  // The trailing decltype(enabled) names the type of the variable being initialized, which saves
  // writing it out again.
  DbResult<std::vector<models::Webhook>> enabled = [&]() -> decltype(enabled) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    return (*conn)->fetch_all<models::Webhook>("SELECT * FROM webhooks WHERE enabled = 1", {}, models::Webhook::from_row);
  }();
  if (!enabled) return enabled;
  std::vector<models::Webhook> listening;
  for (auto& webhook : *enabled) {
    // Event types are stored as JSON text, so the match is made here and not in SQL. Checking
    // before fill_secret also means that an unreadable secret of a webhook that does not listen
    // cannot fail the call.
    if (!webhook.listens_to(event_type)) continue;
    if (auto filled = fill_secret(pool, secrets, webhook); !filled) return std::unexpected(filled.error());
    listening.push_back(std::move(webhook));
  }
  return listening;
}

DbResult<bool> WebhooksRepository::update(Pool& pool, std::string_view id, std::string_view url,
                                          const std::optional<std::string>& description,
                                          const std::vector<std::string>& event_types, std::string_view payload_mode) {
  auto types = event_types_text(event_types);
  if (!types) return std::unexpected(types.error());
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto changed = (*conn)->execute(
      "UPDATE webhooks SET url = ?, description = ?, event_types = ?, payload_mode = ?, updated_at = ? WHERE id = ?",
      {url, description, *types, payload_mode, now_utc(), id});
  if (!changed) return std::unexpected(changed.error());
  // SQLite counts the rows matched by the WHERE clause, even if the new values equal the old ones,
  // so false means only that no row has this id.
  return *changed > 0;
}

DbResult<bool> WebhooksRepository::set_enabled(Pool& pool, std::string_view id, bool enabled) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto changed = (*conn)->execute("UPDATE webhooks SET enabled = ?, updated_at = ? WHERE id = ?", {enabled, now_utc(), id});
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

DbResult<std::optional<std::string>> WebhooksRepository::regenerate_secret(Pool& pool, secrets::SecretStore& secrets,
                                                                           std::string_view id) {
  const std::string secret = generate_secret();
  {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    // This update doubles as the existence check: with no matching row the function returns before
    // touching the store, so no secret is stored for an unknown id. Blanking the column leaves
    // fill_secret no older value to offer as the legacy secret.
    auto changed = (*conn)->execute("UPDATE webhooks SET secret = '', updated_at = ? WHERE id = ?", {now_utc(), id});
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0) return std::optional<std::string>();
  }
  if (auto stored = secret_fields::write(secrets, secrets::names::webhook_secret(id), secret); !stored) {
    return std::unexpected(stored.error());
  }
  // The new secret is handed back directly, without reading the row again.
  return std::optional<std::string>(secret);
}

DbResult<bool> WebhooksRepository::remove(Pool& pool, secrets::SecretStore& secrets, std::string_view id) {
  std::int64_t deleted = 0;
  {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    auto changed = (*conn)->execute("DELETE FROM webhooks WHERE id = ?", {id});
    if (!changed) return std::unexpected(changed.error());
    deleted = *changed;
  }
  // An unknown id stops here, before the store is asked to remove anything.
  if (deleted == 0) return false;
  // The row is already deleted at this point, so an error from here concerns only the stored
  // secret.
  if (auto removed = secret_fields::remove(secrets, secrets::names::webhook_secret(id)); !removed) {
    return std::unexpected(removed.error());
  }
  return true;
}

// The destinations: rows the pages create and change as places a meeting's outcome is sent to.

DbResult<models::Webhook> WebhooksRepository::create_destination(Pool& pool, secrets::SecretStore& secrets, std::string_view name,
                                                                 std::string_view url, std::string_view secret,
                                                                 bool send_transcript, bool send_consent) {
  // create makes a complete webhook with a generated secret, so a destination whose secret
  // argument is empty still has one to sign with.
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
  // `created` was read before the name, the consent switch and possibly the secret were written,
  // so the row is read again to return its final state.
  auto read = get(pool, secrets, created->id);
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::unexpected(DbError::row_not_found());
  return std::move(**read);
}

DbResult<bool> WebhooksRepository::update_destination(Pool& pool, std::string_view id, std::string_view name, std::string_view url,
                                                      bool send_transcript, bool send_consent) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // Trims name and URL just as create_destination does, so both paths store the same form.
  auto changed = (*conn)->execute(
      "UPDATE webhooks SET name = ?, url = ?, payload_mode = ?, send_consent = ?, updated_at = ? WHERE id = ?",
      {text::trim_unicode_space(name), text::trim_unicode_space(url), payload_mode(send_transcript), send_consent, now_utc(), id});
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

DbResult<bool> WebhooksRepository::set_auto_tag(Pool& pool, std::string_view id, const std::optional<std::string>& tag) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // Tells an unknown id apart from a real database failure, since both leave the transaction as an
  // error.
  bool found = true;
  const auto now = now_utc();
  auto done = (*conn)->transaction([&](Connection& c) -> DbResult<void> {
    // Clearing a tag concerns this row alone, so other holders are looked for only when a tag is
    // given. If A holds "Sales" and B is given "sales", A's tag becomes NULL first and B's is set
    // next, both with the same updated_at.
    if (tag) {
      // One destination per tag: whoever held it (in any letter case, as the column compares) lets it go.
      auto moved = c.execute("UPDATE webhooks SET auto_tag = NULL, updated_at = ? WHERE auto_tag = ? AND id != ?", {now, *tag, id});
      if (!moved) return std::unexpected(moved.error());
    }
    // An absent tag is bound as NULL, so this one statement both sets and clears.
    auto changed = c.execute("UPDATE webhooks SET auto_tag = ?, updated_at = ? WHERE id = ?", {tag, now, id});
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0) {
      // An unknown destination must not strip another one's rule: undo the move above.
      found = false;
      // Returning an error is what makes the transaction roll back; returning success here would
      // commit the cleared tag of the former holder.
      return std::unexpected(DbError::row_not_found());
    }
    return {};
  });
  // Must come before the check of `done`, which also holds an error in this case; otherwise an
  // unknown id would be reported as a failure and not as false.
  if (!found) return false;
  if (!done) return std::unexpected(done.error());
  return true;
}

}  // namespace brisel_core::database::repositories::webhooks
