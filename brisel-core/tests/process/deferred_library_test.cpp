/*
 * Checks that shared libraries stay out of the process until something needs them, by asking the
 * dynamic loader what is loaded before and after a first use. The tests that expect a library to
 * be absent at first do their work only in a fresh process, because one opened by an earlier test
 * would still be there. The last test drives DeferredLibrary directly, on a name that cannot be
 * opened and on the maths library.
 */
#include "process/deferred_library.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/macros.h>
}

#include "engines/onnx_runtime.h"
#include "http/http_client.h"
#include "importing/libav.h"
#include "support/fresh_process.h"

namespace brisel_core::process {
namespace {

// RTLD_NOLOAD makes dlopen give a handle only for a library that is already loaded. That handle
// counts as a reference, so it is closed again; otherwise the question itself would keep the
// library in the process.
bool loaded(const char* soname) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

TEST(DeferredLibrary, TheMediaAndNetworkLibrariesOpenAtTheirFirstCall) {
  // In a process of its own, nothing has called them yet.
  if (!test_support::in_a_fresh_process()) return;
  // The name follows the headers this test is built with: a major version of 61 would give
  // "libavformat.so.61".
  const char* format = "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);
  ASSERT_FALSE(loaded("libcurl.so.4"));
  ASSERT_FALSE(loaded(format));
  // Programs make their clients at start-up; only a transfer opens libcurl.
  const http::HttpClient client{http::ClientOptions{}};
  ASSERT_FALSE(loaded("libcurl.so.4"));

  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  // The forwarders pass each kind of argument through: a long, a text, an offset.
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 1500L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:9/"), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(1) << 40), CURLE_OK);
  // 9999 is the last number in the range for long options and names none, so the answer shows that
  // libcurl's own error code comes back through the forwarder.
  EXPECT_EQ(curl_easy_setopt(easy, static_cast<CURLoption>(CURLOPTTYPE_LONG + 9999), 1L), CURLE_UNKNOWN_OPTION);
  // libcurl owns the text it hands out here and frees it with the handle, so it is compared before
  // the cleanup.
  char* url = nullptr;
  ASSERT_EQ(curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url), CURLE_OK);
  EXPECT_STREQ(url, "http://127.0.0.1:9/");
  curl_easy_cleanup(easy);
  EXPECT_TRUE(loaded("libcurl.so.4"));

  EXPECT_TRUE(importing::libav::load());
  AVFormatContext* context = avformat_alloc_context();
  ASSERT_NE(context, nullptr);
  avformat_free_context(context);
  EXPECT_TRUE(loaded(format));
}

TEST(DeferredLibrary, OnnxRuntimeOpensWhenTheFirstEngineNeedsIt) {
  if (!test_support::in_a_fresh_process()) return;
  ASSERT_FALSE(loaded("libonnxruntime.so.1"));
  // Ours, from beside the program, and never sherpa-onnx's.
  ASSERT_TRUE(engines::ensure_onnx_runtime_available());
  EXPECT_TRUE(loaded("libonnxruntime.so.1"));
  EXPECT_NE(std::string(Ort::GetVersionString()).find("1.29"), std::string::npos) << Ort::GetVersionString();
}

TEST(DeferredLibrary, AMissingLibraryOrFunctionIsReportedAndNothingIsCalled) {
  DeferredLibrary missing("libbrisel-no-such-library.so.7");
  EXPECT_EQ(missing.handle(), nullptr);
  EXPECT_NE(missing.error().find("libbrisel-no-such-library.so.7"), std::string::npos);
  EXPECT_EQ(missing.function<void (*)()>("anything"), nullptr);

  DeferredLibrary maths("libm.so.6");
  ASSERT_NE(maths.handle(), nullptr);
  EXPECT_TRUE(maths.error().empty());
  auto cosine = maths.function<double (*)(double)>("cos");
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  // An open library can still lack a function, so a caller must test the pointer as well as the
  // handle.
  EXPECT_EQ(maths.function<double (*)(double)>("brisel_no_such_function"), nullptr);
}

}  // namespace
}  // namespace brisel_core::process
