/*
 * Takes one question from the stored settings to a cited answer. ask resolves the model and its
 * budget, picks the answer language and passes answer_question a callback around complete, so the
 * loading, selecting and prompting there do not depend on the provider. With a meeting id all of
 * that meeting's non-blank lines are loaded; without one, only lines containing a stem of the
 * question are. Errors come back as texts to show, while a question the lines cannot answer is an
 * ordinary not-found result. The one thing kept between questions here is the Ollama metadata
 * cache.
 */
#include "ask/ask.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "ask/reply.h"
#include "database/date_time.h"
#include "llm/builtin_models.h"
#include "llm/config.h"
#include "llm/ollama_metadata.h"
#include "llm/summary_language.h"
#include "llm/text.h"
#include "log/log.h"
#include "outcome/background_run.h"
#include "text/unicode.h"

namespace brisel_core::ask {
namespace {

using llm::client::LLMProvider;

constexpr std::string_view kTarget = "brisel_core::ask";
constexpr std::string_view kNoModel = "No summary model is set up. Open Settings to choose one.";
constexpr std::string_view kUnreadableReply = "The model's answer could not be read. Try asking again.";
constexpr std::size_t kQuestionChars = 1000;
// Passed to select_lines when all meetings are searched; a question about one meeting passes no
// such number.
constexpr std::size_t kAllScopeLines = 36;
// Bounds the rows read from the database for a search over all meetings, before select_lines
// chooses among them.
constexpr int kCandidateRows = 3000;

// A correction in transcript_edits wins over the recorded text and speaker, and an edit without a
// speaker keeps the recorded one. The LEFT JOINs keep lines that have no edit or no known speaker.
// ask_line reads the columns by these names, and callers append their own WHERE and ORDER BY.
constexpr std::string_view kLineQuery =
    "SELECT m.id AS meeting_id, m.title, m.created_at, m.started_at,\n"
    "t.id AS line_id, t.audio_start_time AS t,\n"
    "COALESCE(e.text, t.transcript) AS text,\n"
    "s.display_name AS speaker\n"
    "FROM transcripts t\n"
    "JOIN meetings m ON m.id = t.meeting_id\n"
    "LEFT JOIN transcript_edits e ON e.line_id = t.id AND e.meeting_id = t.meeting_id\n"
    "LEFT JOIN speakers s ON s.id = COALESCE(e.speaker_id, t.speaker_id)";

// Remembers Ollama models' context sizes between questions, for 300 s.
llm::ollama_metadata::ModelMetadataCache& ollama_metadata() {
  // Built on the first call and shared by every later one; C++ makes the initialisation of a local
  // static safe across threads.
  static llm::ollama_metadata::ModelMetadataCache cache(std::chrono::seconds(300));
  return cache;
}

// What remains of the context after the reserve, held between 1500 and 12000. The comparison comes
// before the subtraction because the unsigned difference would wrap. A context of 8192 with a
// reserve of 2500 gives 5692; 4096 with 6000 gives 0 and so 1500; 131072 with 2500 is cut to
// 12000.
std::uint64_t clamp_budget(std::uint64_t context, std::uint64_t reserve) {
  const std::uint64_t left = context > reserve ? context - reserve : 0;
  return std::clamp<std::uint64_t>(left, 1500, 12000);
}

// A row of the line query as Ask uses it; a blank text gives none.
database::DbResult<std::optional<AskLine>> ask_line(const database::Row& row) {
  auto meeting_id = row.text("meeting_id");
  auto title = row.text("title");
  auto created_at = row.optional_time("created_at");
  auto started_at = row.optional_text("started_at");
  auto line_id = row.text("line_id");
  auto t = row.optional_real("t");
  auto text = row.optional_text("text");
  auto speaker = row.optional_text("speaker");
  // Collects a pointer to the error of each column that failed and returns the first, so the
  // dereferences below run only when all eight reads succeeded.
  for (const database::DbError* e : {meeting_id ? nullptr : &meeting_id.error(), title ? nullptr : &title.error(),
                                     created_at ? nullptr : &created_at.error(), started_at ? nullptr : &started_at.error(),
                                     line_id ? nullptr : &line_id.error(), t ? nullptr : &t.error(), text ? nullptr : &text.error(),
                                     speaker ? nullptr : &speaker.error()}) {
    if (e) return std::unexpected(*e);
  }
  std::string words = text->value_or("");
  // A NULL text has become empty by now and is dropped like a blank one. The check trims only a
  // view; the line keeps its words untrimmed, and build_prompts and finish_answer trim them when
  // they use them.
  if (brisel_core::text::trim_unicode_space(words).empty()) return std::optional<AskLine>();
  std::optional<database::DateTimeUtc> day;
  // A start time that does not parse is no error: the creation time takes its place, and with
  // neither the line has no date.
  if (*started_at) day = database::parse_rfc3339(**started_at);
  if (!day) day = *created_at;
  std::optional<std::string> date;
  if (day) {
    // Flooring to days drops the time of day of the UTC value; no local time zone is applied.
    const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(*day)};
    date = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
  }
  return std::optional<AskLine>(AskLine{.t = *t,
                                        .meeting_id = std::move(*meeting_id),
                                        .title = std::move(*title),
                                        .date = std::move(date),
                                        .line_id = std::move(*line_id),
                                        .text = std::move(words),
                                        .speaker = std::move(*speaker)});
}

// Runs the query with `values` bound to its question marks in order. The first failure, in
// binding, stepping or reading a row, ends the call with that error and discards the lines
// gathered so far.
std::expected<std::vector<AskLine>, database::DbError> fetch_lines(database::Pool& pool, const std::string& sql,
                                                                   const std::vector<std::string>& values) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto stmt = (*conn)->prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQL parameters are numbered from 1, the vector from 0.
    if (auto b = stmt->bind(static_cast<int>(i + 1), database::Value(values[i])); !b) return std::unexpected(b.error());
  }
  std::vector<AskLine> out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    // The end of the rows is the only successful way out of the loop.
    if (!*more) return out;
    auto line = ask_line(stmt->row());
    if (!line) return std::unexpected(line.error());
    // Blank rows come back as an empty optional and are skipped, so the result can be shorter than
    // the number of rows, and empty even when rows matched.
    if (*line) out.push_back(std::move(**line));
  }
}

// A stem matched literally by LIKE: the escape character itself, then the two wildcards.
std::string like_pattern(std::string_view stem) {
  // The outer percent signs let the stem match anywhere in the text. The stem 50% becomes %50\%%,
  // where only the first and last signs are wildcards. The backslash works as an escape only
  // because the query says ESCAPE '\'.
  std::string out = "%";
  for (char c : stem) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

}  // namespace

std::expected<Llm, std::string> resolve_llm(database::Pool& pool, secrets::SecretStore& secrets, const std::filesystem::path& app_data_dir) {
  // Two layers are checked: the outer one fails when the setting could not be read, the inner one
  // is empty when none is stored. A stored setting with a blank provider or model is reported like
  // a missing one.
  auto config = llm::config::get_model_config(pool);
  if (!config) return std::unexpected("Failed to load the summary model setting: " + config.error().display());
  if (!*config) return std::unexpected(std::string(kNoModel));
  const auto& setting = **config;
  if (brisel_core::text::trim_unicode_space(setting.provider).empty() || brisel_core::text::trim_unicode_space(setting.model).empty()) {
    return std::unexpected(std::string(kNoModel));
  }
  auto provider = llm::client::provider_from_str(setting.provider);
  if (!provider) return std::unexpected(provider.error());

  Llm out{.provider = *provider, .model = setting.model};
  switch (*provider) {
    case LLMProvider::OpenAI:
    case LLMProvider::Claude:
    case LLMProvider::Groq:
    case LLMProvider::OpenRouter: {
      // These four providers need a key, so a missing or empty one ends the question here, before
      // any transcript is loaded. A key that could not be read gets its own message.
      auto key = llm::config::get_api_key(pool, secrets, setting.provider);
      if (!key) return std::unexpected("Failed to retrieve API key for " + setting.provider + ": " + key.error().display());
      if (!*key || (*key)->empty()) return std::unexpected("API key not found for " + setting.provider);
      out.api_key = std::move(**key);
      out.budget = *provider == LLMProvider::Groq ? 8000 : 40000;
      break;
    }
    case LLMProvider::Ollama: {
      out.ollama_endpoint = setting.ollama_endpoint;
      auto metadata = ollama_metadata().get_or_fetch(setting.model, setting.ollama_endpoint);
      // Reserves 2500 of the model's context. When the lookup fails the question still goes ahead
      // with a budget of 3000.
      out.budget = metadata ? clamp_budget(metadata->context_size, 2500) : 3000;
      break;
    }
    case LLMProvider::BuiltInAI: {
      auto path = llm::builtin_models::get_model_path(app_data_dir, setting.model);
      if (!path) return std::unexpected(path.error());
      // The error_code overload does not throw; if the path cannot be checked it returns false,
      // which is reported as a model not yet downloaded.
      std::error_code ignored;
      if (!std::filesystem::exists(*path, ignored)) {
        return std::unexpected(std::string("The on-device model isn't downloaded yet. Download it in Settings."));
      }
      auto entry = llm::builtin_models::get_model_by_name(setting.model);
      // A model without an entry gets 1500, the same as the lower bound of clamp_budget.
      out.budget = entry ? clamp_budget(entry->context_size, 6000) : 1500;
      break;
    }
    case LLMProvider::CustomOpenAI: {
      // The only case that fills max_tokens, temperature and top_p; for the other providers they
      // stay unset.
      auto custom = llm::config::get_custom_openai_config(pool, secrets);
      if (!custom) return std::unexpected("Failed to retrieve custom OpenAI config: " + custom.error().display());
      if (!*custom) return std::unexpected(std::string("Custom OpenAI provider selected but no configuration found"));
      out.custom_endpoint = (*custom)->endpoint;
      // Unlike the hosted providers above, a custom endpoint may have no key: it becomes an empty
      // string instead of an error.
      out.api_key = (*custom)->apiKey.value_or("");
      out.max_tokens = outcome::usable_max_tokens((*custom)->maxTokens);
      out.temperature = (*custom)->temperature;
      out.top_p = (*custom)->topP;
      out.budget = 12000;
      break;
    }
  }
  return out;
}

// Every failure here ends in none rather than an error, so an unreadable folder or database never
// stops the question; build_prompts then asks for the language of the question itself.
std::optional<std::string> answer_language(database::Pool& pool, const std::optional<std::string>& meeting_id,
                                           const std::optional<std::string>& language) {
  auto name_of = [](std::string_view code) -> std::optional<std::string> {
    auto name = llm::text::language_name_from_code(code);
    return name ? std::optional<std::string>(*name) : std::nullopt;
  };
  if (language) {
    const std::string_view code = brisel_core::text::trim_unicode_space(*language);
    // A code that was given decides the matter even if it has no known name: the meeting's stored
    // language is not tried after it. A blank code counts as not given.
    if (!code.empty()) return name_of(code);
  }
  if (!meeting_id) return std::nullopt;
  auto conn = pool.acquire();
  if (!conn) return std::nullopt;
  auto folder = (*conn)->fetch_optional<std::optional<std::string>>("SELECT folder_path FROM meetings WHERE id = ?", {*meeting_id},
                                                                    [](const database::Row& row) { return row.optional_text("folder_path"); });
  // The three tests cover a failed query, a meeting that does not exist and a meeting whose folder
  // path is NULL.
  if (!folder || !*folder || !**folder) return std::nullopt;
  const std::filesystem::path path(***folder);
  auto code = llm::summary_language::read_summary_language_from_metadata(path);
  // The detected language is consulted both when no summary language is stored and when reading it
  // failed.
  if (!code || !*code) code = llm::summary_language::read_detected_summary_language_from_metadata(path);
  if (!code || !*code) return std::nullopt;
  return name_of(**code);
}

std::expected<std::vector<AskLine>, std::string> load_session_lines(database::Pool& pool, std::string_view meeting_id) {
  auto lines = fetch_lines(pool, std::string(kLineQuery) + " WHERE m.id = ? ORDER BY t.audio_start_time ASC, t.rowid ASC",
                           {std::string(meeting_id)});
  if (!lines) return std::unexpected("Failed to load the session: " + lines.error().display());
  return std::move(*lines);
}

// `stems` must not be empty: the condition would become "WHERE ()", which is not valid SQL.
// answer_question returns before this call when the question has no stems.
std::expected<std::vector<AskLine>, std::string> load_candidate_lines(database::Pool& pool, const std::vector<std::string>& stems) {
  std::string conditions;
  std::vector<std::string> patterns;
  for (const std::string& stem : stems) {
    if (!conditions.empty()) conditions += " OR ";
    // Tests the corrected text, so a word an edit removed no longer matches and one it added does.
    // Each stem adds one condition and one bound pattern in the same order, and the stem itself
    // never becomes part of the SQL.
    conditions += "COALESCE(e.text, t.transcript) LIKE ? ESCAPE '\\'";
    patterns.push_back(like_pattern(stem));
  }
  // Ordering by m.id after the start time keeps the lines of meetings that began at the same
  // moment from mixing. LIMIT applies after the ordering, so what is cut off belongs to the oldest
  // meetings, and the last meeting kept may be incomplete.
  const std::string sql = std::string(kLineQuery) + " WHERE (" + conditions +
                          ") ORDER BY COALESCE(m.started_at, m.created_at) DESC, m.id, t.audio_start_time ASC, t.rowid ASC LIMIT " +
                          std::to_string(kCandidateRows);
  auto lines = fetch_lines(pool, sql, patterns);
  if (!lines) return std::unexpected("Failed to search the sessions: " + lines.error().display());
  return std::move(*lines);
}

std::expected<AskAnswer, std::string> answer_question(database::Pool& pool, const std::optional<std::string>& meeting_id,
                                                      std::string_view question, const std::optional<std::string>& language_name,
                                                      std::uint64_t budget, const ModelCall& call) {
  const std::string_view trimmed = brisel_core::text::trim_unicode_space(question);
  if (trimmed.empty()) return std::unexpected(std::string("Ask a question first"));
  // Clipped before the stems are taken, so the search and the prompt work from the same text.
  const std::string clipped = clip(trimmed, kQuestionChars);
  const std::vector<std::string> search = stems(clipped);

  const Scope scope = meeting_id ? Scope::Session : Scope::All;
  Selection selection;
  if (meeting_id) {
    database::DbResult<std::optional<std::string>> found = std::nullopt;
    {
      // The inner block ends this connection's life before load_session_lines acquires its own, so
      // a question does not hold two at once.
      auto conn = pool.acquire();
      if (!conn) return std::unexpected("Failed to load the session: " + conn.error().display());
      // Asked separately because an unknown meeting and one without a transcript would both load
      // as an empty list, yet they get different messages.
      found = (*conn)->fetch_optional<std::string>("SELECT id FROM meetings WHERE id = ?", {*meeting_id},
                                                   [](const database::Row& row) { return row.text("id"); });
    }
    if (!found) return std::unexpected("Failed to load the session: " + found.error().display());
    if (!*found) return std::unexpected(std::string("Session not found"));
    auto lines = load_session_lines(pool, *meeting_id);
    if (!lines) return std::unexpected(lines.error());
    // Also reached when the meeting has lines but all of them are blank.
    if (lines->empty()) return std::unexpected(std::string("There is no transcript to ask about yet"));
    // `search` may be empty here; a question about one meeting goes on without stems, unlike one
    // about all of them.
    selection = select_lines(std::move(*lines), search, budget, std::nullopt, true, false);
  } else {
    // With nothing to search for, the answer is not found without touching the database or the
    // model.
    if (search.empty()) return not_found(Scope::All);
    auto lines = load_candidate_lines(pool, search);
    if (!lines) return std::unexpected(lines.error());
    if (lines->empty()) return not_found(Scope::All);
    selection = select_lines(std::move(*lines), search, budget, kAllScopeLines, false, true);
    // These lines were picked by matching stems, so the prompt has to call them excerpts whatever
    // select_lines reported.
    selection.excerpt = true;
  }

  const Prompts prompts = build_prompts(clipped, selection.lines, scope, selection.excerpt, language_name);
  // Logs counts and flags only, not the question or the transcript.
  log::info(kTarget, "Ask: scope={} lines={} excerpts={} approx_prompt_tokens={}", debug_name(scope), selection.lines.size(),
            selection.excerpt, llm::text::rough_token_count(prompts.system) + llm::text::rough_token_count(prompts.user));
  auto reply = call(prompts.system, prompts.user);
  if (!reply) {
    // The parser's report helps nobody who asked a question: an answer that came but could not be
    // read is the same to them as a reply without the JSON asked for.
    if (reply.error().kind() == llm::client::ChatFailure::Unreadable) {
      log::warn(kTarget, "Ask: {}", reply.error().message());
      return std::unexpected(std::string(kUnreadableReply));
    }
    return std::unexpected(reply.error().message());
  }
  auto object = extract_json_object(*reply);
  if (!object) {
    // Only the length of the reply is logged, since its text may quote the transcript.
    log::warn(kTarget, "Ask: the model's reply had no readable JSON object ({} chars)", brisel_core::text::count_chars(*reply));
    return std::unexpected(std::string(kUnreadableReply));
  }
  // Must be given the same selection.lines that build_prompts printed; changing or reordering them
  // after the prompt was built would make the cited numbers point at other lines.
  return finish_answer(parse_reply(*object), selection.lines, scope);
}

std::expected<std::string, llm::client::ChatError> complete(const Llm& llm, llm::builtin::BuiltinGenerator* generator,
                                                            const llm::client::ChatSettings& settings, const std::string& system,
                                                            const std::string& user) {
  const http::HttpClient client(llm::client::chat_client_options());
  // An unset max_tokens or top_p is passed on unset, while an unset temperature becomes 0.1.
  // `generator` may be null.
  auto answer = llm::client::complete_chat(client,
                                           {.provider = llm.provider,
                                            .model = llm.model,
                                            .api_key = llm.api_key,
                                            .system_prompt = system,
                                            .user_prompt = user,
                                            .ollama_endpoint = llm.ollama_endpoint,
                                            .custom_endpoint = llm.custom_endpoint,
                                            .max_tokens = llm.max_tokens,
                                            .temperature = llm.temperature.value_or(0.1F),
                                            .top_p = llm.top_p},
                                           nullptr, generator, settings);
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->text);
}

std::expected<AskAnswer, std::string> ask(std::string_view question, const std::optional<std::string>& meeting_id,
                                          const std::optional<std::string>& language, const AskEnv& env) {
  // Checked before the model is resolved, so a blank question gets this message even when no model
  // is set up. answer_question repeats the check because it can be called directly.
  if (brisel_core::text::trim_unicode_space(question).empty()) return std::unexpected(std::string("Ask a question first"));
  // Without a host the path is empty; in resolve_llm only the on-device model uses it.
  const std::filesystem::path data = env.host ? env.host->app_data_dir() : std::filesystem::path();
  // Without a key store no key is found, which the model resolution reports as such.
  secrets::MemorySecretStore none;
  // env.pool must be set, as it is dereferenced unchecked; the key store, the host and the
  // generator may be null.
  auto llm = resolve_llm(*env.pool, env.secrets ? *env.secrets : static_cast<secrets::SecretStore&>(none), data);
  if (!llm) return std::unexpected(llm.error());
  const std::optional<std::string> language_name = answer_language(*env.pool, meeting_id, language);
  // Captures by reference, which holds because answer_question calls it, at most once, before ask
  // returns.
  const ModelCall call = [&](const std::string& system, const std::string& user) {
    return complete(*llm, env.builtin.get(), env.chat_settings, system, user);
  };
  return answer_question(*env.pool, meeting_id, question, language_name, llm->budget, call);
}

}  // namespace brisel_core::ask
