// An HTTP client's limits with every time limit `factor` times shorter (the sizes stay), so that a
// table of hosts that hold a request runs in seconds with the real limits' proportions.
#pragma once

#include <chrono>

#include "http/http_client.h"

namespace brisel_core::test_support {

inline http::ClientOptions shortened(http::ClientOptions options, int factor) {
  for (std::chrono::milliseconds* limit : {&options.connect_timeout, &options.no_data_timeout, &options.head_timeout,
                                           &options.min_rate_window, &options.total_timeout}) {
    *limit /= factor;
  }
  return options;
}

}  // namespace brisel_core::test_support
