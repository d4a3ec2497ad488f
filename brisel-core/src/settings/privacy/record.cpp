/*
 * Gathers the stored settings into one account of where recordings are processed and sent, and
 * writes it as JSON. build_record lets transcription_info and outcome_info read the chosen models,
 * loads retention, then has destinations and consent_regions read the rest. A reader returns its
 * part or a finished error sentence, and the first error ends the build, so no half-filled record
 * gets out. The cloud flag is laid over the readers' answers afterwards. The address functions
 * touch no database: is_local_endpoint settles the on-device flag of configurable endpoints, and
 * host_of names the destinations.
 */
#include "settings/privacy/record.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include <cstring>

#include "custom_openai/custom_openai.h"
#include "database/models/webhook.h"
#include "settings/privacy/url_host.h"
#include "text/unicode.h"

namespace brisel_core::settings::privacy::record {

std::optional<std::string> host_of(std::string_view text) {
  const std::string_view trimmed = text::trim_unicode_space(text);
  if (trimmed.empty()) return std::nullopt;
  const std::string url = trimmed.find("://") != std::string_view::npos ? std::string(trimmed) : "http://" + std::string(trimmed);
  auto host = url_host::parse(url);
  if (!host || host->empty()) return std::nullopt;
  return host;
}

bool is_local_host(std::string_view host) {
  // Brackets come off because url_host writes "[::1]" while inet_pton reads only "::1".
  std::string_view s = text::trim_unicode_space(host);
  while (!s.empty() && s.front() == '[') s.remove_prefix(1);
  while (!s.empty() && s.back() == ']') s.remove_suffix(1);
  const std::string name = text::to_lower(s);
  // The dot in the suffix keeps a name like "notlocalhost" out.
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

bool is_local_endpoint(const std::optional<std::string>& endpoint, bool when_absent) {
  if (!endpoint) return when_absent;
  const std::string_view trimmed = text::trim_unicode_space(*endpoint);
  if (trimmed.empty()) return when_absent;
  const auto host = host_of(trimmed);
  // An endpoint that is present but names no readable host is not local, whatever `when_absent`
  // says.
  return host && is_local_host(*host);
}

}  // namespace brisel_core::settings::privacy::record

namespace brisel_core::settings::privacy::record {
namespace {

using database::Connection;
using database::DbError;
using database::DbResult;
using database::Row;

// The two defaults are used together: a stored model without a provider is dropped, not paired
// with the default provider.
constexpr std::string_view kDefaultTranscriptionProvider = "parakeet";
constexpr std::string_view kDefaultTranscriptionModel = "parakeet-tdt-0.6b-v3-int8";

std::string failed(std::string_view what, const DbError& error) { return "Failed to load " + std::string(what) + ": " + error.display(); }

// An empty `ollama_endpoint` means either a null column or a query that did not ask for it.
struct StoredPair {
  std::string provider;
  std::string model;
  std::optional<std::string> ollama_endpoint;
};

// An error is a failed query or column; an empty optional is a table without a row.
// `with_endpoint` must agree with the column list in `sql`, since the row is asked for
// "ollamaEndpoint" only when it is set.
DbResult<std::optional<StoredPair>> read_pair(Connection& c, std::string_view sql, bool with_endpoint) {
  return c.fetch_optional<StoredPair>(sql, {}, [with_endpoint](const Row& row) -> DbResult<StoredPair> {
    StoredPair pair;
    auto provider = row.text("provider");
    if (!provider) return std::unexpected(provider.error());
    auto model = row.text("model");
    if (!model) return std::unexpected(model.error());
    pair.provider = std::move(*provider);
    pair.model = std::move(*model);
    if (with_endpoint) {
      auto endpoint = row.optional_text("ollamaEndpoint");
      if (!endpoint) return std::unexpected(endpoint.error());
      pair.ollama_endpoint = std::move(*endpoint);
    }
    return pair;
  });
}

std::expected<TranscriptionInfo, std::string> transcription_info(Connection& c) {
  auto stored = read_pair(c, "SELECT provider, model FROM transcript_settings LIMIT 1", false);
  if (!stored) return std::unexpected(failed("the transcription setting", stored.error()));
  TranscriptionInfo info;
  // The row test has to come first, because the provider can be looked at only when there is a
  // row.
  if (!*stored || text::trim_unicode_space((*stored)->provider).empty()) {
    info.provider = kDefaultTranscriptionProvider;
    info.model = kDefaultTranscriptionModel;
  } else {
    info.provider = std::move((*stored)->provider);
    info.model = std::move((*stored)->model);
  }
  // Looked up from the provider finally settled on, so the default "parakeet" gets its label
  // "Parakeet" too.
  info.engine = engine_label(info.provider);
  // Byte for byte: a provider stored in another case or with spaces is no engine this computer runs.
  info.on_device = info.provider == "tolmar" || info.provider == "parakeet" || info.provider == "localWhisper";
  return info;
}

// The custom endpoint's place and model; the stored model stands in for an empty one.
std::expected<void, std::string> read_custom_endpoint(Connection& c, OutcomeInfo& info) {
  auto row = c.fetch_optional<std::optional<std::string>>("SELECT customOpenAIConfig FROM settings WHERE id = '1' LIMIT 1", {},
                                                          [](const Row& r) { return r.optional_text("customOpenAIConfig"); });
  if (!row) return std::unexpected(failed("the custom endpoint", row.error()));
  // The result has three layers: query error, missing row, null column. The last two both mean no
  // endpoint is configured, which counts as off the device and leaves the stored model in place.
  if (!*row || !**row) {
    info.on_device = false;
    return {};
  }
  auto config = custom_openai::CustomOpenAIConfig::parse(***row);
  // The parse failure is wrapped as a DbError so that it reads like the other load failures.
  if (!config) return std::unexpected(failed("the custom endpoint", DbError::protocol("Invalid JSON in customOpenAIConfig: " + config.error())));
  // A missing endpoint counts as remote here, whereas outcome_info treats a missing Ollama
  // endpoint as local.
  info.on_device = is_local_endpoint(config->endpoint, false);
  if (!config->model.empty()) info.model = config->model;
  return {};
}

std::expected<OutcomeInfo, std::string> outcome_info(Connection& c) {
  auto stored = read_pair(c, "SELECT provider, model, ollamaEndpoint FROM settings LIMIT 1", true);
  if (!stored) return std::unexpected(failed("the outcome model setting", stored.error()));
  OutcomeInfo info;
  // With no settings row there is no model to send anything to: provider and model stay empty and
  // nothing leaves the device.
  if (!*stored) {
    info.on_device = true;
    return info;
  }
  info.provider = std::string(text::trim_unicode_space((*stored)->provider));
  info.model = (*stored)->model;
  // Only this copy is lower-cased. A stored " Ollama " is matched as "ollama" but recorded as
  // "Ollama".
  const std::string kind = text::to_lower(info.provider);
  if (kind == "ollama") {
    info.on_device = is_local_endpoint((*stored)->ollama_endpoint, true);
  } else if (kind == "builtin-ai" || kind == "localllama" || kind == "local-llama") {
    info.on_device = true;
  } else if (kind == "custom-openai") {
    if (auto read = read_custom_endpoint(c, info); !read) return std::unexpected(read.error());
  } else {
    // Any provider not named above, a blank one included, counts as remote.
    info.on_device = false;
  }
  info.sends_transcript_off_device = !info.on_device;
  return info;
}

// Enabled destinations, newest first. Rows only: the signing secrets are not the record's business.
std::expected<std::vector<DestinationInfo>, std::string> destinations(Connection& c) {
  auto rows = c.fetch_all<database::models::Webhook>("SELECT * FROM webhooks ORDER BY created_at DESC", {}, database::models::Webhook::from_row);
  if (!rows) return std::unexpected(failed("destinations", rows.error()));
  std::vector<DestinationInfo> out;
  for (const auto& webhook : *rows) {
    if (!webhook.enabled) continue;
    DestinationInfo info;
    // A URL whose host cannot be read is shown whole, so an enabled destination is never left out
    // of the record.
    info.host = host_of(webhook.url).value_or(webhook.url);
    const bool named = webhook.name && !text::trim_unicode_space(*webhook.name).empty();
    // Falls back on `info.host`, which therefore has to be set first.
    info.name = named ? *webhook.name : info.host;
    // Only this exact payload mode counts as sending the transcript.
    info.sends_transcript = webhook.payload_mode == "full_content";
    out.push_back(std::move(info));
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> consent_regions(Connection& c) {
  // The comparison also drops null regions, since in SQL null != '' is not true.
  auto regions = c.fetch_all<std::string>("SELECT DISTINCT region FROM meeting_consent WHERE region != '' ORDER BY region", {},
                                          [](const Row& row) { return row.text("region"); });
  if (!regions) return std::unexpected(failed("consent regions", regions.error()));
  return std::move(*regions);
}

// Null keeps "not known" apart from a known false.
nlohmann::json optional_json(const auto& value) { return value ? nlohmann::json(*value) : nlohmann::json(nullptr); }

}  // namespace

std::string engine_label(std::string_view provider) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"parakeet", "Parakeet"}, {"localWhisper", "Whisper"}, {"tolmar", "tolmar (Danish)"}, {"openai", "OpenAI"},
      {"groq", "Groq"},         {"deepgram", "Deepgram"},    {"elevenLabs", "ElevenLabs"},
  };
  // Keys match byte for byte, so "Parakeet" finds no entry and is returned as it came.
  for (const auto& [key, label] : kLabels) {
    if (key == provider) return std::string(label);
  }
  return std::string(provider);
}

AtRestClaim at_rest_claim(const HostFacts& facts) {
  // Comparing an optional with false is true only for a known false, so a host that reports no
  // passcode state passes on. A known missing passcode outweighs every other fact.
  if (facts.passcode_set == false) return {false, "passcode"};
  // Asks whether the disk state is known, not whether it is on: a known false goes to the last
  // return and is reported as not encrypted.
  if (!facts.disk_encryption_active) {
    if (facts.passcode_set == true && facts.data_protection_available == true) return {true, "dataProtection"};
    return {};
  }
  return {facts.disk_encryption_active, facts.disk_encryption_mechanism};
}

std::expected<ProcessingRecord, std::string> build_record(database::Pool& pool, const HostFacts& facts, bool cloud_in_effect) {
  ProcessingRecord record;
  {
    // The block ends this connection's scope before load_settings is handed the same pool, so the
    // build does not hold one connection while asking for another.
    auto connection = pool.acquire();
    if (!connection) return std::unexpected(failed("the transcription setting", connection.error()));
    Connection& c = **connection;
    auto transcription = transcription_info(c);
    if (!transcription) return std::unexpected(transcription.error());
    record.transcription = std::move(*transcription);
    auto outcome = outcome_info(c);
    if (!outcome) return std::unexpected(outcome.error());
    record.outcome = std::move(*outcome);
  }
  if (cloud_in_effect) {
    // The texts stay as chosen; only where the work happens changes.
    record.transcription.on_device = false;
    record.outcome.on_device = false;
    // outcome_info derived this flag before the override, so it must be set again to stay the
    // opposite of `on_device`.
    record.outcome.sends_transcript_off_device = true;
  }
  record.process_on_cloud = cloud_in_effect;
  record.retention = retention::load_settings(pool);
  {
    auto connection = pool.acquire();
    // A failure to get the connection is reported under the first thing this block reads.
    if (!connection) return std::unexpected(failed("destinations", connection.error()));
    auto listed = destinations(**connection);
    if (!listed) return std::unexpected(listed.error());
    record.destinations = std::move(*listed);
    auto regions = consent_regions(**connection);
    if (!regions) return std::unexpected(regions.error());
    record.consent_regions_used = std::move(*regions);
  }
  const auto claim = at_rest_claim(facts);
  record.encrypted_at_rest = claim.encrypted;
  record.encrypted_at_rest_by = claim.by;
  record.passcode_set = facts.passcode_set;
  record.app_level_encryption = false;
  record.device = facts.device_model;
  record.device_kind = facts.device_kind;
  return record;
}

// nlohmann finds this function by argument-dependent lookup, so it must stay in the namespace of
// ProcessingRecord.
void to_json(nlohmann::json& out, const ProcessingRecord& record) {
  std::string retention;
  // The retention text is parsed again below so that it nests as a JSON value instead of a quoted
  // string. It must be valid JSON, since that parse throws otherwise.
  record.retention.write_json(retention);
  // Starting from an array makes an empty list come out as [] and not null.
  nlohmann::json destinations = nlohmann::json::array();
  for (const auto& d : record.destinations) destinations.push_back({{"name", d.name}, {"host", d.host}, {"sendsTranscript", d.sends_transcript}});
  out = nlohmann::json{
      {"device", record.device},
      {"deviceKind", record.device_kind},
      {"transcription",
       {{"engine", record.transcription.engine},
        {"provider", record.transcription.provider},
        {"model", record.transcription.model},
        {"onDevice", record.transcription.on_device}}},
      {"outcome",
       {{"provider", record.outcome.provider},
        {"model", record.outcome.model},
        {"onDevice", record.outcome.on_device},
        {"sendsTranscriptOffDevice", record.outcome.sends_transcript_off_device}}},
      {"retention", nlohmann::json::parse(retention)},
      {"destinations", std::move(destinations)},
      {"encryptedAtRest", optional_json(record.encrypted_at_rest)},
      {"encryptedAtRestBy", optional_json(record.encrypted_at_rest_by)},
      {"passcodeSet", optional_json(record.passcode_set)},
      {"appLevelEncryption", record.app_level_encryption},
      {"consentRegionsUsed", record.consent_regions_used},
      {"processOn", record.process_on_cloud ? "cloud" : "device"},
  };
}

}  // namespace brisel_core::settings::privacy::record
