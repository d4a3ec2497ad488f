#include "context/app_context.h"

namespace app_lib::context {

AppContext build() {
  return AppContext{
      .pages = [](std::string_view) -> std::expected<shell::PageResponse, std::string> {
        return shell::PageResponse{"<!doctype html><title>brisel</title><p>Brisel</p>", "text/html", "default-src 'self'"};
      },
  };
}

}  // namespace app_lib::context
