// Opened at their first call, not at program start: libarchive (model and update archives),
// libebur128 (loudness of a recording) and libsodium (the update's signature). See
// process/deferred_forward.h. The desktop side opens its own the same way: libnotify
// (shell/notification_library.cpp) and the tray's indicator library (tray/indicator_library.cpp).
#include <archive.h>
#include <archive_entry.h>
#include <ebur128.h>
#include <sodium.h>

#include "process/deferred_forward.h"

namespace {

// The version in each library name is part of the interface: the calls below are compiled against
// the headers included above, so the number has to stay the one whose functions and structures
// those headers describe.
BRISEL_DEFERRED_LIBRARY(archive_library, "libarchive.so.13")
BRISEL_DEFERRED_LIBRARY(ebur128_library, "libebur128.so.1")
BRISEL_DEFERRED_LIBRARY(sodium_library, "libsodium.so.23")

constexpr const char* kArchiveUnavailable = "the archive library could not be loaded";

}  // namespace

// Each line gives the library, the function, the number of its parameters and the value that
// stands for failure in its return type, left empty for a void function. archive_read_data_block
// takes four parameters and yields ARCHIVE_FATAL, while archive_read_new yields null, which
// libarchive also returns when it cannot allocate. Callers therefore meet a library that is not
// there through the error checks they already need.
BRISEL_DEFERRED_FORWARD(archive_library, archive_entry_copy_hardlink, 2, )
BRISEL_DEFERRED_FORWARD(archive_library, archive_entry_copy_pathname, 2, )
BRISEL_DEFERRED_FORWARD(archive_library, archive_entry_filetype, 1, 0)
BRISEL_DEFERRED_FORWARD(archive_library, archive_entry_hardlink, 1, nullptr)
BRISEL_DEFERRED_FORWARD(archive_library, archive_entry_pathname, 1, nullptr)
BRISEL_DEFERRED_FORWARD(archive_library, archive_entry_size, 1, 0)
BRISEL_DEFERRED_FORWARD(archive_library, archive_entry_size_is_set, 1, 0)
BRISEL_DEFERRED_FORWARD(archive_library, archive_entry_symlink, 1, nullptr)
BRISEL_DEFERRED_FORWARD(archive_library, archive_error_string, 1, kArchiveUnavailable)
BRISEL_DEFERRED_FORWARD(archive_library, archive_read_data_block, 4, ARCHIVE_FATAL)
BRISEL_DEFERRED_FORWARD(archive_library, archive_read_free, 1, ARCHIVE_FATAL)
BRISEL_DEFERRED_FORWARD(archive_library, archive_read_new, 0, nullptr)
BRISEL_DEFERRED_FORWARD(archive_library, archive_read_next_header, 2, ARCHIVE_FATAL)
BRISEL_DEFERRED_FORWARD(archive_library, archive_read_open_filename, 3, ARCHIVE_FATAL)
BRISEL_DEFERRED_FORWARD(archive_library, archive_read_support_filter_all, 1, ARCHIVE_FATAL)
BRISEL_DEFERRED_FORWARD(archive_library, archive_read_support_filter_bzip2, 1, ARCHIVE_FATAL)
BRISEL_DEFERRED_FORWARD(archive_library, archive_read_support_format_tar, 1, ARCHIVE_FATAL)
BRISEL_DEFERRED_FORWARD(archive_library, archive_write_close, 1, ARCHIVE_FATAL)
BRISEL_DEFERRED_FORWARD(archive_library, archive_write_data_block, 4, ARCHIVE_FATAL)
BRISEL_DEFERRED_FORWARD(archive_library, archive_write_disk_new, 0, nullptr)
BRISEL_DEFERRED_FORWARD(archive_library, archive_write_disk_set_options, 2, ARCHIVE_FATAL)
BRISEL_DEFERRED_FORWARD(archive_library, archive_write_finish_entry, 1, ARCHIVE_FATAL)
BRISEL_DEFERRED_FORWARD(archive_library, archive_write_free, 1, ARCHIVE_FATAL)
BRISEL_DEFERRED_FORWARD(archive_library, archive_write_header, 2, ARCHIVE_FATAL)

BRISEL_DEFERRED_FORWARD(ebur128_library, ebur128_init, 3, nullptr)
BRISEL_DEFERRED_FORWARD(ebur128_library, ebur128_destroy, 1, )
BRISEL_DEFERRED_FORWARD(ebur128_library, ebur128_add_frames_float, 3, EBUR128_ERROR_NOMEM)
BRISEL_DEFERRED_FORWARD(ebur128_library, ebur128_loudness_global, 2, EBUR128_ERROR_NOMEM)

// A signature that cannot be checked is never taken for a good one: every check fails. Written out
// in full: the header marks these functions in ways a template argument cannot carry.
extern "C" int sodium_init(void) {
  // The static keeps the outcome of the first call for the life of the process, a null included,
  // so a library installed later is not picked up until the next start. Initialisation of a local
  // static is thread-safe, so first calls from several threads do one lookup.
  static const auto fn = sodium_library().function<int (*)()>("sodium_init");
  // libsodium answers 0 when it has just been set up and 1 when it already was, so only a negative
  // result means failure.
  return fn ? fn() : -1;
}

// On the -1 path without the library nothing is written to bin, bin_len or b64_end, so a caller
// must look at the result before reading them.
extern "C" int sodium_base642bin(unsigned char* const bin, const size_t bin_maxlen, const char* const b64, const size_t b64_len,
                                 const char* const ignore, size_t* const bin_len, const char** const b64_end, const int variant) {
  // The type comes from the header's own declaration, but the name is a plain string: the compiler
  // does not notice when the two stop matching.
  static const auto fn = sodium_library().function<decltype(&sodium_base642bin)>("sodium_base642bin");
  return fn ? fn(bin, bin_maxlen, b64, b64_len, ignore, bin_len, b64_end, variant) : -1;
}

// A check runs as init, then update for each piece of the message, then final_verify, all on one
// state. When this returns -1 for want of the library, the state is left uninitialised.
extern "C" int crypto_sign_init(crypto_sign_state* state) {
  static const auto fn = sodium_library().function<decltype(&crypto_sign_init)>("crypto_sign_init");
  return fn ? fn(state) : -1;
}

extern "C" int crypto_sign_update(crypto_sign_state* state, const unsigned char* m, unsigned long long mlen) {
  static const auto fn = sodium_library().function<decltype(&crypto_sign_update)>("crypto_sign_update");
  return fn ? fn(state, m, mlen) : -1;
}

// Zero means the signature matches. A missing library gives the same -1 as a wrong signature, so
// the result alone does not tell the two apart.
extern "C" int crypto_sign_final_verify(crypto_sign_state* state, const unsigned char* sig, const unsigned char* pk) {
  static const auto fn = sodium_library().function<decltype(&crypto_sign_final_verify)>("crypto_sign_final_verify");
  return fn ? fn(state, sig, pk) : -1;
}
