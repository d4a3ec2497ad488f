// The lines exchanged with the vendrel child: the request as one compact line with every key in
// order, and how answers and ping answers are read.

#include "llm/builtin.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {
namespace builtin_protocol_test {

using namespace brisel_core::llm::builtin;
using nlohmann::json;

Request full_request() {
  // 0.8f is really about 0.800000012. The line has to carry the shortest decimal that reads back
  // as the same float, 0.8, and not the digits of the value widened to double.
  return Request{.prompt = "p",
                 .max_tokens = 4096,
                 .context_size = 32768,
                 .model_path = "/m/a.gguf",
                 .temperature = 0.8f,
                 .top_k = 64,
                 .top_p = 0.95f,
                 .presence_penalty = 0.3f,
                 .frequency_penalty = 0.0f,
                 .repeat_penalty = 1.05f,
                 .penalty_last_n = 256,
                 .stop_tokens = std::vector<std::string>{"<end_of_turn>"}};
}

TEST(BuiltinProtocol, RequestIsOneCompactLineWithEveryKeyInOrderAndShortFloats) {
  // Comparing text, not parsed JSON, is what pins the key order, the missing spaces and the 0.0
  // that keeps its decimal point. The result carries no line end.
  EXPECT_EQ(request_line(full_request()),
            R"({"type":"generate","prompt":"p","max_tokens":4096,"context_size":32768,"model_path":"/m/a.gguf","temperature":0.8,)"
            R"("top_k":64,"top_p":0.95,"presence_penalty":0.3,"frequency_penalty":0.0,"repeat_penalty":1.05,"penalty_last_n":256,)"
            R"("stop_tokens":["<end_of_turn>"]})");
  // An unset field is written as null, not left out, so the same thirteen keys are present in both
  // requests.
  EXPECT_EQ(request_line(Request{.prompt = "p"}),
            R"({"type":"generate","prompt":"p","max_tokens":null,"context_size":null,"model_path":null,"temperature":null,"top_k":null,)"
            R"("top_p":null,"presence_penalty":null,"frequency_penalty":null,"repeat_penalty":null,"penalty_last_n":null,"stop_tokens":null})");
}

TEST(BuiltinProtocol, PromptAndPathSurviveAsOneLine) {
  Request request = full_request();
  request.prompt = "line one\nline \"two\"\r\n\tæøå — 日本語 \\ end";
  // Neither byte can occur in UTF-8. Each is replaced by U+FFFD (EF BF BD), so the request stays
  // valid JSON, though the path sent no longer has the original bytes.
  request.model_path = std::string("/m/bad\xff\xfe.gguf");
  const std::string line = request_line(request);
  // The line end separates messages, so a raw one from the prompt would split the request in two;
  // it has to travel escaped. Parsing the line again shows that nothing was lost.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const json read = json::parse(line);
  EXPECT_EQ(read["prompt"], request.prompt);
  EXPECT_EQ(read["model_path"], "/m/bad\xEF\xBF\xBD\xEF\xBF\xBD.gguf");
  EXPECT_FLOAT_EQ(read["temperature"].get<float>(), 0.8f);
}

TEST(BuiltinProtocol, AnswersAreReadByTheirType) {
  struct Case {
    const char* line;
    Response::Type type;
    std::string text;
    std::optional<std::string> error;
    std::string message;
  };
  // A response can carry text and an error together and still reads successfully, so a caller has
  // to look at error as well as at the result. A null error equals an absent one, unknown keys are
  // ignored, and whitespace around the object, such as a CRLF, is accepted.
  const std::vector<Case> cases = {
      {R"({"type":"response","text":"hi"})", Response::Type::Response, "hi", std::nullopt, ""},
      {R"({"type":"response","text":"hi","error":null})", Response::Type::Response, "hi", std::nullopt, ""},
      {R"({"type":"response","text":"hi","error":"out of memory"})", Response::Type::Response, "hi", "out of memory", ""},
      {R"({"type":"error","message":"boom"})", Response::Type::Error, "", std::nullopt, "boom"},
      {R"({"type":"response","text":"","tokens":12,"timings":{"ms":3}})", Response::Type::Response, "", std::nullopt, ""},
      {"  {\"type\":\"response\",\"text\":\"crlf\"}\r\n", Response::Type::Response, "crlf", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto read = parse_response(c.line);
    ASSERT_TRUE(read) << c.line << ": " << read.error();
    EXPECT_EQ(read->type, c.type) << c.line;
    EXPECT_EQ(read->text, c.text) << c.line;
    EXPECT_EQ(read->error, c.error) << c.line;
    EXPECT_EQ(read->message, c.message) << c.line;
  }
}

TEST(BuiltinProtocol, UnreadableAnswersAreRefused) {
  // A missing text is refused, although an empty one is a valid answer above. Wrongly typed
  // fields, unknown types and anything after the closing brace are refused too.
  for (const char* line : {R"({"type":"response"})", R"({"text":"hi"})", R"({"type":"done","text":"hi"})", "",
                           R"({"type":"response","text":5})", R"({"type":"response","text":"a","error":3})", R"({"type":"error"})",
                           R"({"type":"response","text":"a"} x)", R"(["type","response"])", "pong"}) {
    EXPECT_FALSE(parse_response(line)) << line;
  }
  // JSON text never holds a raw NUL; the reader would take one for the end of the line and accept
  // it with whatever follows.
  using namespace std::string_literals;
  // The s suffix makes these std::string values, which keep their length past a NUL. As plain C
  // strings the first two would end at the NUL and become valid answers.
  for (const std::string line : {R"({"type":"response","text":"hi"})"s + '\0' + "junk", R"({"type":"response","text":"hi"})"s + '\0',
                                 "\0"s + R"({"type":"response","text":"hi"})"}) {
    EXPECT_FALSE(parse_response(line)) << testing::PrintToString(line);
  }
}

TEST(BuiltinProtocol, PingPassesOnlyForAnObjectOfTypePong) {
  EXPECT_TRUE(check_pong(R"({"type":"pong"})"));
  EXPECT_TRUE(check_pong(R"({"type":"pong","uptime":5})"));
  EXPECT_EQ(check_pong(R"({"type":"response","text":"pong"})").error(), R"(Unexpected ping response: {"type":"response","text":"pong"})");
  EXPECT_FALSE(check_pong("pong"));
  // Valid JSON, but a bare string and not an object, so it has no type to check.
  EXPECT_FALSE(check_pong(R"("pong")"));
  EXPECT_FALSE(check_pong(""));
  EXPECT_FALSE(check_pong(std::string(R"({"type":"pong"})") + '\0' + "junk"));
}

}  // namespace builtin_protocol_test
}  // namespace
