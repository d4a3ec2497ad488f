// libcurl is opened at the first transfer, not at program start: with the TLS, LDAP, SSH and SASL
// libraries it brings it is a good part of a launch's linking, and a launch shows its window long
// before anything goes over the network. The program links no curl function; each one it calls is
// defined here as a forwarder to the library, and one whose library cannot be loaded fails the way
// the function reports failure.
#include <curl/curl.h>

#include <cstdarg>

#include "process/deferred_library.h"

namespace {

// The soname has been 4 since 2006; the headers and every curl of that soname share this ABI.
brisel_core::process::DeferredLibrary& curl_library() {
  static brisel_core::process::DeferredLibrary library("libcurl.so.4");
  return library;
}

constexpr const char* kUnavailable = "the network library could not be loaded";

}  // namespace

// Each definition must agree with the header's declaration, which the compiler checks. The names
// are in parentheses where the header may define a type-checking macro of the same name.
#define BRISEL_CURL_FORWARD(ret, name, params, args, failed)                                   \
  extern "C" ret(name) params {                                                              \
    static const auto fn = curl_library().function<decltype(&(name))>(#name);                  \
    if (!fn) return failed;                                                                    \
    return fn args;                                                                            \
  }

BRISEL_CURL_FORWARD(CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)
BRISEL_CURL_FORWARD(void, curl_free, (void* p), (p), )
BRISEL_CURL_FORWARD(CURL*, curl_easy_init, (void), (), nullptr)
BRISEL_CURL_FORWARD(void, curl_easy_cleanup, (CURL * curl), (curl), )
BRISEL_CURL_FORWARD(const char*, curl_easy_strerror, (CURLcode code), (code), kUnavailable)
BRISEL_CURL_FORWARD(curl_mime*, curl_mime_init, (CURL * easy), (easy), nullptr)
BRISEL_CURL_FORWARD(void, curl_mime_free, (curl_mime * mime), (mime), )
BRISEL_CURL_FORWARD(curl_mimepart*, curl_mime_addpart, (curl_mime * mime), (mime), nullptr)
BRISEL_CURL_FORWARD(CURLcode, curl_mime_data, (curl_mimepart * part, const char* data, size_t datasize), (part, data, datasize),
                    CURLE_FAILED_INIT)
BRISEL_CURL_FORWARD(CURLcode, curl_mime_data_cb,
                    (curl_mimepart * part, curl_off_t datasize, curl_read_callback readfunc, curl_seek_callback seekfunc,
                     curl_free_callback freefunc, void* arg),
                    (part, datasize, readfunc, seekfunc, freefunc, arg), CURLE_FAILED_INIT)
BRISEL_CURL_FORWARD(CURLcode, curl_mime_filename, (curl_mimepart * part, const char* filename), (part, filename), CURLE_FAILED_INIT)
BRISEL_CURL_FORWARD(CURLcode, curl_mime_name, (curl_mimepart * part, const char* name), (part, name), CURLE_FAILED_INIT)
BRISEL_CURL_FORWARD(CURLcode, curl_mime_type, (curl_mimepart * part, const char* mimetype), (part, mimetype), CURLE_FAILED_INIT)
BRISEL_CURL_FORWARD(CURLM*, curl_multi_init, (void), (), nullptr)
BRISEL_CURL_FORWARD(CURLMcode, curl_multi_cleanup, (CURLM * multi_handle), (multi_handle), CURLM_INTERNAL_ERROR)
BRISEL_CURL_FORWARD(CURLMcode, curl_multi_add_handle, (CURLM * multi_handle, CURL* curl_handle), (multi_handle, curl_handle),
                    CURLM_INTERNAL_ERROR)
BRISEL_CURL_FORWARD(CURLMcode, curl_multi_remove_handle, (CURLM * multi_handle, CURL* curl_handle), (multi_handle, curl_handle),
                    CURLM_INTERNAL_ERROR)
BRISEL_CURL_FORWARD(CURLMcode, curl_multi_perform, (CURLM * multi_handle, int* running_handles), (multi_handle, running_handles),
                    CURLM_INTERNAL_ERROR)
BRISEL_CURL_FORWARD(CURLMcode, curl_multi_poll,
                    (CURLM * multi_handle, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms, int* ret),
                    (multi_handle, extra_fds, extra_nfds, timeout_ms, ret), CURLM_INTERNAL_ERROR)
BRISEL_CURL_FORWARD(CURLMcode, curl_multi_wakeup, (CURLM * multi_handle), (multi_handle), CURLM_INTERNAL_ERROR)
BRISEL_CURL_FORWARD(CURLMsg*, curl_multi_info_read, (CURLM * multi_handle, int* msgs_in_queue), (multi_handle, msgs_in_queue), nullptr)
BRISEL_CURL_FORWARD(const char*, curl_multi_strerror, (CURLMcode code), (code), kUnavailable)
BRISEL_CURL_FORWARD(struct curl_slist*, curl_slist_append, (struct curl_slist * list, const char* data), (list, data), nullptr)
BRISEL_CURL_FORWARD(void, curl_slist_free_all, (struct curl_slist * list), (list), )
BRISEL_CURL_FORWARD(CURLU*, curl_url, (void), (), nullptr)
BRISEL_CURL_FORWARD(void, curl_url_cleanup, (CURLU * handle), (handle), )
BRISEL_CURL_FORWARD(CURLU*, curl_url_dup, (CURLU * in), (in), nullptr)
BRISEL_CURL_FORWARD(CURLUcode, curl_url_get, (CURLU * handle, CURLUPart what, char** part, unsigned int flags), (handle, what, part, flags),
                    CURLUE_OUT_OF_MEMORY)
BRISEL_CURL_FORWARD(CURLUcode, curl_url_set, (CURLU * handle, CURLUPart what, const char* part, unsigned int flags),
                    (handle, what, part, flags), CURLUE_OUT_OF_MEMORY)

// The two functions that take one argument of a type the option names. An option's number says
// its argument's type (CURLOPTTYPE_*): a long below 10000, a pointer (object, string, list or
// function) below 30000, a curl_off_t below 40000, a blob pointer from there on. The library reads
// it the same way.
extern "C" CURLcode(curl_easy_setopt)(CURL* curl, CURLoption option, ...) {
  using Fn = CURLcode (*)(CURL*, CURLoption, ...);
  static const auto fn = curl_library().function<Fn>("curl_easy_setopt");
  if (!fn) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = fn(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_OFF_T) {
    code = fn(curl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = fn(curl, option, va_arg(args, curl_off_t));
  } else {
    code = fn(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

// Every query answers through one pointer.
extern "C" CURLcode(curl_easy_getinfo)(CURL* curl, CURLINFO info, ...) {
  using Fn = CURLcode (*)(CURL*, CURLINFO, ...);
  static const auto fn = curl_library().function<Fn>("curl_easy_getinfo");
  if (!fn) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return fn(curl, info, out);
}
