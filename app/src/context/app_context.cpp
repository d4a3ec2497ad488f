#include "context/app_context.h"

#include "context/security_policy.h"
#include "shell/asset_table.h"
#include "shell/page_server.h"

namespace app_lib::context {

AppContext build() {
  // The table and the policy are constants of the program; the context only refers to them.
  const shell::AssetTable& assets = shell::AssetTable::embedded();
  auto policy = std::make_shared<const SecurityPolicy>(SecurityPolicy::configured());
  return AppContext{
      .pages = [&assets, policy](std::string_view path, std::string_view media_origin) -> std::expected<shell::PageResponse, std::string> {
        auto served = shell::serve_page(assets, *policy, path, media_origin);
        if (!served) return std::unexpected(served.error());
        return shell::PageResponse{std::move(served->body), std::move(served->mime_type), std::move(served->content_security_policy)};
      },
      .access = &AccessAuthority::configured(),
  };
}

}  // namespace app_lib::context
