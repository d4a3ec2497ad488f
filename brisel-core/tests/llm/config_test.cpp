// The readers of the stored language-model choice over a real database file.

#include "llm/config.h"

#include <gtest/gtest.h>

#include "database/row_fixture.h"

namespace {
namespace config_test {

using namespace brisel_core;
using database::row_test::ok;

class ModelConfigReaders : public database::row_test::RowFixture {
 protected:
  // GoogleTest builds a new fixture for each TEST_F, so a key stored in one test is not there in
  // the next.
  secrets::MemorySecretStore secrets;
};

TEST_F(ModelConfigReaders, EmptyTableGivesNothingAndAnyFirstRowIsTheChoice) {
  EXPECT_EQ(ok(llm::config::get_model_config(pool())), std::nullopt);
  EXPECT_EQ(ok(llm::config::get_api_key(pool(), secrets, "ollama")), std::nullopt);
  EXPECT_EQ(ok(llm::config::get_custom_openai_config(pool(), secrets)), std::nullopt);

  // Whatever its id, the first row is read; a NULL address leaves the default to the chat call.
  exec("INSERT INTO settings (id, provider, model, whisperModel) VALUES ('7', 'ollama', 'llama3.2', 'large-v3')");
  auto config = ok(llm::config::get_model_config(pool()));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->provider, "ollama");
  EXPECT_EQ(config->model, "llama3.2");
  EXPECT_EQ(config->ollama_endpoint, std::nullopt);

  // The update needs no WHERE because the table holds just the row inserted above. The trailing
  // slash must come back as stored.
  exec("UPDATE settings SET ollamaEndpoint = 'http://gpu-box:11434/'");
  EXPECT_EQ(ok(llm::config::get_model_config(pool()))->ollama_endpoint, "http://gpu-box:11434/");
}

TEST_F(ModelConfigReaders, KeysComeFromTheSecretStoreAndAnEmptySlotIsEmptyText) {
  exec("INSERT INTO settings (id, provider, model, whisperModel) VALUES ('1', 'ollama', 'llama3.2', 'large-v3')");
  // A row exists now but no secret does, so the answer is empty text; without a row, the same call
  // in the test above gives nullopt.
  EXPECT_EQ(ok(llm::config::get_api_key(pool(), secrets, "ollama")), "");
  // The row still names ollama, so finding this key shows that the lookup follows the provider
  // argument, not the stored choice.
  ASSERT_TRUE(secrets.set(secrets::names::setting("groqApiKey"), "gsk-1"));
  EXPECT_EQ(ok(llm::config::get_api_key(pool(), secrets, "groq")), "gsk-1");
  // Even with a row present, this provider gives nullopt, which a caller can tell from an empty
  // slot.
  EXPECT_EQ(ok(llm::config::get_api_key(pool(), secrets, "builtin-ai")), std::nullopt);
  for (const char* refused : {"Claude", "local-llama"}) {
    auto key = llm::config::get_api_key(pool(), secrets, refused);
    ASSERT_FALSE(key) << refused;
    EXPECT_EQ(key.error().display(), std::string("encountered unexpected or invalid data: Invalid provider: ") + refused);
  }
}

}  // namespace config_test
}  // namespace
