// The page's static files, embedded in the binary at build time from platform/web/assets
// (embed.cmake writes the table), so that fruweb serves them with no files to install
// and the page fetches nothing from anywhere else. Constant data; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace fruweb {

struct Asset {
  std::string_view path;  // the URL path, such as "/app.js"
  std::string_view type;  // its Content-Type
  std::string_view data;
};

// The asset served at `path` ("/" is index.html); nullptr when there is none.
const Asset* findAsset(std::string_view path);

}  // namespace fruweb
