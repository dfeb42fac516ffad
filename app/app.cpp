#include "app/app.h"

#include <ostream>

#include "core/banner.h"
#include "core/login_routes.h"
#include "core/page_routes.h"
#include "core/windows_autostart.h"

namespace quelmo {
namespace {

std::filesystem::path home_of(const AppOptions& options) {
  return options.home.empty() ? home_directory() : options.home;
}

}  // namespace

App::App(AppOptions options)
    : clock(options.clock ? *options.clock : system_clock()),
      data_dir(create_data_dir(home_of(options))),
      secret_key(load_or_create_secret_key(data_dir)),
      assets(find_asset_dirs()),
      web(secret_key, clock),
      users(data_dir, clock),
      login_guard(clock),
      options_(std::move(options)) {
  register_routes();
}

App::~App() { stop(); }

void App::register_routes() {
  register_page_routes(web, assets);
  register_login_routes(web, users, login_guard, assets);
}

void App::start(std::ostream& console) {
  // The first administrator is created before anyone can log in, so the
  // banner can say where its password is.
  users.load_users();
  bound_port_ = web.bind(options_.http_host, options_.http_port);

  std::optional<std::string> password_file;
  if (users.initial_password_file_present()) password_file = users.initial_password_path().string();
  console << banner_text(0, bound_port_, password_file) << std::flush;

  if (running_on_windows()) setup_windows_autostart();
}

void App::serve() { web.listen(); }

void App::serve_in_background() {
  server_thread_ = std::thread([this] { web.listen(); });
}

void App::stop() {
  web.stop();
  if (server_thread_.joinable()) server_thread_.join();
}

}  // namespace quelmo
