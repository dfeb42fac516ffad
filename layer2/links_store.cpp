#include "layer2/links_store.h"

#include <stdexcept>
#include <utility>

#include "common/json_file.h"

namespace quelmo {

LinksStore::LinksStore(std::filesystem::path file) : file_(std::move(file)) {}

nlohmann::ordered_json LinksStore::load_links() const {
  std::lock_guard lock(mutex_);
  return load_unlocked();
}

void LinksStore::save_links(const nlohmann::ordered_json& links) {
  std::lock_guard lock(mutex_);
  write_json_file(file_, links);
}

void LinksStore::add_link(const std::string& label, const std::string& url) {
  std::lock_guard lock(mutex_);
  auto links = load_unlocked();
  nlohmann::ordered_json entry = nlohmann::ordered_json::object();
  entry["label"] = label;
  entry["url"] = url;
  links.push_back(std::move(entry));
  write_json_file(file_, links);
}

bool LinksStore::remove_link(std::size_t index) {
  std::lock_guard lock(mutex_);
  auto links = load_unlocked();
  if (index >= links.size()) return false;
  links.erase(links.begin() + static_cast<std::ptrdiff_t>(index));
  write_json_file(file_, links);
  return true;
}

// A damaged file is neither repaired nor set aside: the links are the
// user's own typing, and the routes that fail on it leave it for them.
nlohmann::ordered_json LinksStore::load_unlocked() const {
  if (!std::filesystem::exists(file_)) return nlohmann::ordered_json::array();
  nlohmann::ordered_json links;
  try {
    links = read_json_file(file_);
  } catch (const nlohmann::json::parse_error&) {
    // The parser's message quotes the file; the log gets no part of it.
    throw std::runtime_error("links.json is not valid JSON");
  }
  if (!links.is_array()) throw std::runtime_error("links.json does not hold a JSON array");
  return links;
}

std::string link_url(const std::string& url) {
  if (url.starts_with("http://") || url.starts_with("https://")) return url;
  return "https://" + url;
}

}  // namespace quelmo
