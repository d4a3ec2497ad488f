// The one chat call of a question: its two prompts, and the answer the pages get from the model's
// reply. Lines are numbered from 1 in the prompt ("[L3] ...") and cited back by those numbers,
// which mean something only against the very list that was printed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ask/select.h"

namespace brisel_core::ask {

enum class Scope { Session, All };

// "Session" or "All", for the log.
std::string_view debug_name(Scope scope);

struct AskCitation {
  std::string meeting_id;
  std::string meeting_title;
  std::string line_id;
  double t = 0;      // 0 for a line without a time
  std::string text;  // the whole line, trimmed, never clipped
};

struct AskAnswer {
  bool found = false;
  std::string answer;
  std::vector<AskCitation> citations;  // at most 8
};

// What the model's JSON said, read leniently.
struct ModelReply {
  std::string answer;
  std::vector<std::string> cited_line_ids;
  bool found = false;
};

struct Prompts {
  std::string system;
  std::string user;
};

// "That isn't in this session." / "That isn't in the sessions you still keep.", nothing cited.
AskAnswer not_found(Scope scope);

// The fixed system prompt (its scope phrase and language instruction filled in) and the user
// prompt carrying the numbered lines, grouped under one heading per meeting, and the question.
Prompts build_prompts(std::string_view question, const std::vector<AskLine>& lines, Scope scope, bool excerpt,
                      const std::optional<std::string>& language_name);

// The answer from the reply and the lines that were printed: ids that name no printed line, or
// repeat one, cite nothing; a reply that cites nothing usable is not found.
AskAnswer finish_answer(const ModelReply& reply, const std::vector<AskLine>& lines, Scope scope);

// {"found":..,"answer":..,"citations":[{"meetingId","meetingTitle","lineId","t","text"}]}, compact.
std::string answer_json(const AskAnswer& answer);

}  // namespace brisel_core::ask
