// libzip (the Word writer's package) and FFTW (the Danish engine's transform) are opened at their
// first call, not at program start: a launch needs neither. See process/deferred_forward.h.
#include <fftw3.h>
#include <zip.h>

#include "process/deferred_forward.h"

namespace {

brisel_core::process::DeferredLibrary& zip_library() {
  static brisel_core::process::DeferredLibrary library("libzip.so.4");
  return library;
}

brisel_core::process::DeferredLibrary& fftw_library() {
  static brisel_core::process::DeferredLibrary library("libfftw3f.so.3");
  return library;
}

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
BRISEL_DEFERRED_FORWARD(fftw_library, fftwf_destroy_plan, 1, )
BRISEL_DEFERRED_FORWARD(fftw_library, fftwf_execute, 1, )
BRISEL_DEFERRED_FORWARD(fftw_library, fftwf_free, 1, )
BRISEL_DEFERRED_FORWARD(fftw_library, fftwf_plan_dft_r2c_1d, 4, nullptr)
