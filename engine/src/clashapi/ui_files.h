// external_ui: a dashboard's files served from one folder under /ui/. Nothing outside the folder can be
// reached: no "..", no encoded separators, and no symbolic link that leads out of it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "clashapi/api.h"

namespace corvex::clashapi {

// True for "/ui" and anything under "/ui/" (the query ignored).
bool IsUiTarget(std::string_view target);

// The folder as served: absolute, with every link resolved. An error text when it is not a folder.
struct UiRoot {
  std::filesystem::path dir;
  std::string error;
};
UiRoot ResolveUiRoot(const std::string& configured);

// The answer for a GET or HEAD of `target` (IsUiTarget): the file with its content type, index.html
// for a folder, 301 from "/ui" to "/ui/", 404 for what is not there, 403 for what would leave the
// folder, 405 for other methods.
ApiResponse ServeUi(const std::filesystem::path& root, const ApiRequest& req);

// The Content-Type for a file name by its extension; "application/octet-stream" when unknown.
const char* ContentTypeFor(std::string_view name);

}  // namespace corvex::clashapi
