// Routes for the dashboard page, the icon and the static assets.
#pragma once

#include "core/page_templates.h"

namespace quelmo {

class WebServer;

void register_page_routes(WebServer& web, const AssetDirs& assets);

}  // namespace quelmo
