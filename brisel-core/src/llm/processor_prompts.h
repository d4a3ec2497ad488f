// The texts the write-up's passes send to the model.
#pragma once

#include <string>
#include <string_view>

namespace brisel_core::llm::processor {

std::string build_chunk_summary_user_prompt(std::string_view chunk);
std::string build_combine_summary_user_prompt(std::string_view joined_summaries);
std::string build_final_report_system_prompt(std::string_view section_instructions, std::string_view markdown_structure);
std::string build_final_report_user_prompt(std::string_view source_text, std::string_view custom_prompt);
std::string translation_system_prompt(std::string_view language);
std::string translation_user_prompt(std::string_view language, std::string_view markdown);
std::string normalization_system_prompt();
std::string normalization_user_prompt(std::string_view markdown);

inline constexpr std::string_view kChunkSystemPrompt = "You are an expert meeting summarizer.";
inline constexpr std::string_view kCombineSystemPrompt = "You are an expert at synthesizing meeting summaries.";
inline constexpr std::string_view kChunkSummarySeparator = "\n---\n";

}  // namespace brisel_core::llm::processor
