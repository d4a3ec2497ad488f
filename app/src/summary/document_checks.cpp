/*
 * Walks parsed JSON documents to decide whether they may be stored, whether they would show
 * anything, and what must be cut before display. The marker search feeds the saveable test, and
 * classification uses both: content is looked for only in a marker-free document, and whatever
 * shows nothing is then split into Empty or Invalid by the saveable test. Redaction stands apart
 * and works on its own copy, cleaning strings with the same helper that classification uses. No
 * state is kept, so the functions may be called in any order.
 */
#include "summary/document_checks.h"

#include "llm/text.h"

namespace app_lib::summary::commands {
namespace {

namespace text = brisel_core::llm::text;

bool blank(const std::string& s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string::npos; }

}  // namespace

// Strings are tested only as members of an object, so a bare string, or a string directly inside
// an array, yields false. {"content": [{"text": "..."}]} reaches the inner string through the
// array and then the object.
bool summary_contains_reasoning_marker(const nlohmann::json& value) {
  if (value.is_array()) {
    for (const auto& element : value) {
      if (summary_contains_reasoning_marker(element)) return true;
    }
    return false;
  }
  if (!value.is_object()) return false;
  for (const auto& [key, member] : value.items()) {
    if (key == "text" || key == "content" || key == "markdown") {
      if (member.is_string() && text::contains_reasoning_marker(member.get_ref<const std::string&>())) return true;
      if (member.is_array() && summary_contains_reasoning_marker(member)) return true;
    } else if (key == "children" || key == "summary_json") {
      if (summary_contains_reasoning_marker(member)) return true;
    }
  }
  return false;
}

bool summary_is_saveable(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  if (summary_contains_reasoning_marker(value)) return false;
  if (value.empty()) return true;
  if (auto md = value.find("markdown"); md != value.end() && !md->is_string()) return false;
  if (auto blocks = value.find("summary_json"); blocks != value.end()) return blocks->is_array();
  return true;
}

bool blocknote_has_visible_text(const nlohmann::json& value) {
  if (value.is_array()) {
    for (const auto& element : value) {
      if (blocknote_has_visible_text(element)) return true;
    }
    return false;
  }
  if (!value.is_object() || value.empty()) return false;
  // A blank text does not settle the matter: a block whose text is two spaces but whose child
  // holds "Hi" still counts as visible.
  if (auto t = value.find("text"); t != value.end() && t->is_string() && !blank(t->get_ref<const std::string&>())) return true;
  if (auto c = value.find("content"); c != value.end() && blocknote_has_visible_text(*c)) return true;
  if (auto children = value.find("children"); children != value.end()) return blocknote_has_visible_text(*children);
  return false;
}

CompletedSummaryClass classify_completed_summary(const std::optional<nlohmann::json>& value) {
  if (!value || !value->is_object()) return CompletedSummaryClass::Invalid;
  const auto& doc = *value;
  if (!summary_contains_reasoning_marker(doc)) {
    // The first form present decides alone. A "markdown" member that is a number, or that cleans
    // down to nothing, is not made up for by "summary_json" or sections; the number ends as
    // Invalid and the emptied string as Empty.
    if (auto md = doc.find("markdown"); md != doc.end()) {
      if (md->is_string() && !text::clean_llm_markdown_detailed(md->get_ref<const std::string&>()).markdown.empty())
        return CompletedSummaryClass::HasContent;
    } else if (auto blocks = doc.find("summary_json"); blocks != doc.end()) {
      if (blocknote_has_visible_text(*blocks)) return CompletedSummaryClass::HasContent;
    } else {
      for (const auto& [key, member] : doc.items()) {
        // Neither key is a section, so both are passed over; each other object member counts only
        // if it has a "blocks" array.
        if (key == "_section_order" || key == "MeetingName" || !member.is_object()) continue;
        auto section_blocks = member.find("blocks");
        if (section_blocks == member.end() || !section_blocks->is_array()) continue;
        for (const auto& block : *section_blocks) {
          if (!block.is_object()) continue;
          auto content = block.find("content");
          if (content != block.end() && content->is_string() && !blank(content->get_ref<const std::string&>()))
            return CompletedSummaryClass::HasContent;
        }
      }
    }
  }
  // A document with a marker arrives here too and becomes Invalid, because the saveable test
  // repeats the marker search.
  return summary_is_saveable(doc) ? CompletedSummaryClass::Empty : CompletedSummaryClass::Invalid;
}

nlohmann::json redact_flagged_reasoning(nlohmann::json value) {
  if (!value.is_object() || value.empty()) return value;
  bool flagged = false;
  // The type is checked first because get<bool>() throws on a value that is not a boolean.
  if (auto f = value.find("reasoning_stripped"); f != value.end() && f->is_boolean() && f->get<bool>()) flagged = true;
  if (auto md = value.find("markdown"); md != value.end() && md->is_string()) {
    auto cleaned = text::clean_llm_markdown_detailed(md->get_ref<const std::string&>());
    *md = std::move(cleaned.markdown);
    flagged = flagged || cleaned.reasoning_stripped;
  }
  if (auto cache = value.find("english_cache"); cache != value.end() && cache->is_object()) {
    if (auto md = cache->find("markdown"); md != cache->end() && md->is_string()) {
      auto cleaned = text::clean_llm_markdown_detailed(md->get_ref<const std::string&>());
      *md = std::move(cleaned.markdown);
      flagged = flagged || cleaned.reasoning_stripped;
    }
  }
  // A flag stored earlier is enough: the reasoning goes even when this pass found nothing to
  // strip.
  if (flagged) {
    value.erase("reasoning");
    value["reasoning_stripped"] = true;
  }
  return value;
}

}  // namespace app_lib::summary::commands
