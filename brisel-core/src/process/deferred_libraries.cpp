// Libraries opened at their first call, not at program start: libzip (the Word writer's package),
// FFTW (the Danish engine's transform), OpenSSL's libcrypto (digests, signatures and secrets; the
// first window needs none of them) and CLD2 (the summary's language). See process/deferred_forward.h.
#include <cstdio>  // CLD2's header uses FILE without including it

#include <cld2/public/compact_lang_det.h>
#include <fftw3.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <zip.h>

#include "process/deferred_forward.h"

namespace {

BRISEL_DEFERRED_LIBRARY(zip_library, "libzip.so.4")
BRISEL_DEFERRED_LIBRARY(fftw_library, "libfftw3f.so.3")
BRISEL_DEFERRED_LIBRARY(crypto_library, "libcrypto.so.3")
BRISEL_DEFERRED_LIBRARY(cld2_library, "libcld2.so.0")

constexpr const char* kZipUnavailable = "the ZIP library could not be loaded";

}  // namespace

BRISEL_DEFERRED_FORWARD(zip_library, zip_close, 1, -1)
BRISEL_DEFERRED_FORWARD(zip_library, zip_discard, 1, )
BRISEL_DEFERRED_FORWARD(zip_library, zip_error_init, 1, )
BRISEL_DEFERRED_FORWARD(zip_library, zip_error_strerror, 1, kZipUnavailable)
BRISEL_DEFERRED_FORWARD(zip_library, zip_file_add, 4, -1)
BRISEL_DEFERRED_FORWARD(zip_library, zip_file_set_dostime, 5, -1)
BRISEL_DEFERRED_FORWARD(zip_library, zip_file_set_external_attributes, 5, -1)
BRISEL_DEFERRED_FORWARD(zip_library, zip_open_from_source, 3, nullptr)
BRISEL_DEFERRED_FORWARD(zip_library, zip_set_file_compression, 4, -1)
BRISEL_DEFERRED_FORWARD(zip_library, zip_source_buffer, 4, nullptr)
BRISEL_DEFERRED_FORWARD(zip_library, zip_source_buffer_create, 4, nullptr)
BRISEL_DEFERRED_FORWARD(zip_library, zip_source_close, 1, -1)
BRISEL_DEFERRED_FORWARD(zip_library, zip_source_error, 1, nullptr)
BRISEL_DEFERRED_FORWARD(zip_library, zip_source_free, 1, )
BRISEL_DEFERRED_FORWARD(zip_library, zip_source_keep, 1, )
BRISEL_DEFERRED_FORWARD(zip_library, zip_source_open, 1, -1)
BRISEL_DEFERRED_FORWARD(zip_library, zip_source_read, 3, -1)
BRISEL_DEFERRED_FORWARD(zip_library, zip_source_stat, 2, -1)
BRISEL_DEFERRED_FORWARD(zip_library, zip_stat_init, 1, )
BRISEL_DEFERRED_FORWARD(zip_library, zip_strerror, 1, kZipUnavailable)

BRISEL_DEFERRED_FORWARD(fftw_library, fftwf_alloc_complex, 1, nullptr)
BRISEL_DEFERRED_FORWARD(fftw_library, fftwf_alloc_real, 1, nullptr)
BRISEL_DEFERRED_FORWARD(fftw_library, fftwf_execute_dft_r2c, 3, )
BRISEL_DEFERRED_FORWARD(fftw_library, fftwf_free, 1, )
BRISEL_DEFERRED_FORWARD(fftw_library, fftwf_plan_dft_r2c_1d, 4, nullptr)

// Without the library, two texts never compare equal and every other call reports its failure.
BRISEL_DEFERRED_FORWARD(crypto_library, CRYPTO_memcmp, 3, 1)
BRISEL_DEFERRED_FORWARD(crypto_library, EVP_Digest, 6, 0)
BRISEL_DEFERRED_FORWARD(crypto_library, EVP_DigestFinal_ex, 3, 0)
BRISEL_DEFERRED_FORWARD(crypto_library, EVP_DigestInit_ex, 3, 0)
BRISEL_DEFERRED_FORWARD(crypto_library, EVP_DigestUpdate, 3, 0)
BRISEL_DEFERRED_FORWARD(crypto_library, EVP_MD_CTX_free, 1, )
BRISEL_DEFERRED_FORWARD(crypto_library, EVP_MD_CTX_new, 0, nullptr)
BRISEL_DEFERRED_FORWARD(crypto_library, EVP_sha256, 0, nullptr)
BRISEL_DEFERRED_FORWARD(crypto_library, EVP_sha384, 0, nullptr)
BRISEL_DEFERRED_FORWARD(crypto_library, HMAC, 7, nullptr)
BRISEL_DEFERRED_FORWARD(crypto_library, RAND_bytes, 2, 0)

// CLD2's interface is C++: its functions are found by their mangled names, and these definitions
// must match the header's declarations or the program does not link.
namespace CLD2 {

Language DetectLanguageSummary(const char* buffer, int buffer_length, bool is_plain_text, Language* language3, int* percent3,
                               int* text_bytes, bool* is_reliable) {
  using Fn = Language (*)(const char*, int, bool, Language*, int*, int*, bool*);
  static const auto fn = cld2_library().function<Fn>("_ZN4CLD221DetectLanguageSummaryEPKcibPNS_8LanguageEPiS4_Pb");
  if (!fn) {
    // What CLD2 itself answers for text it cannot place.
    for (int i = 0; i < 3; ++i) {
      language3[i] = UNKNOWN_LANGUAGE;
      percent3[i] = 0;
    }
    *text_bytes = 0;
    *is_reliable = false;
    return UNKNOWN_LANGUAGE;
  }
  return fn(buffer, buffer_length, is_plain_text, language3, percent3, text_bytes, is_reliable);
}

const char* LanguageCode(Language lang) {
  static const auto fn = cld2_library().function<const char* (*)(Language)>("_ZN4CLD212LanguageCodeENS_8LanguageE");
  return fn ? fn(lang) : "un";
}

}  // namespace CLD2
