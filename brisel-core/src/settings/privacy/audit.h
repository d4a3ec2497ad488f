// The audit trail of one meeting: what happened to it and when (recorded or imported, consent
// announced, transcribed, corrected, outcome written, sent, erased), built afresh from its rows,
// its transcript coverage and its folder's metadata.json on every request. Nothing is stored and
// nothing written; the reads are not one snapshot.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/date_time.h"
#include "database/pool.h"
#include "sync/clock.h"

namespace brisel_core::settings::privacy::audit {

// In the order the trail produces them, which also orders events at the same instant.
enum class AuditKind { Started, Consent, Transcribed, Edited, OutcomeWritten, OutcomeSent, Erased };

// "started", "consent", "transcribed", "edited", "outcomeWritten", "outcomeSent", "erased".
std::string_view kind_name(AuditKind kind);

struct AuditEvent {
  database::DateTimeUtc at;
  AuditKind kind;
  std::string detail;  // compact JSON object, keys in ascending byte order

  // {"at","kind","detail"}, "at" in UTC with "+00:00".
  void write_json(std::string& out) const;
};

// The compact JSON array of the events.
std::string trail_json(const std::vector<AuditEvent>& events);

// The meeting's events, earliest first; events at the same instant in the order above. A time
// that is missing or does not read takes the meeting's start or creation time; a creation time
// that does not read is `clock`'s time now. Fails with "Session not found", the coverage's own
// failure text, or "Failed to load the audit trail: <error>".
std::expected<std::vector<AuditEvent>, std::string> build_trail(database::Pool& pool, std::string_view meeting_id, const sync::Clock& clock);

// Whether a language-model provider runs on this computer: true for the built-in and local
// llama providers, false for the known remote services, nothing for any other name (Ollama and
// custom endpoints among them, which may be either).
std::optional<bool> provider_on_device(std::string_view provider);

// "detected_summary_language" of the folder's metadata.json, trimmed; nothing when the file is
// missing or unreadable, not JSON, or the member is absent, not a string, or blank.
std::optional<std::string> detected_language(const std::filesystem::path& folder);

}  // namespace brisel_core::settings::privacy::audit
