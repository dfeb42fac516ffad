// The saved web links: labelled web addresses users keep for the dashboard,
// a JSON array of {"label", "url"} objects in "links.json" of the data
// directory, in the order they were added and addressed by position.
//
// One LinksStore per data directory. Its lock is held around every
// load-modify-save, so changes made at the same moment from several threads
// each take effect whole, one after the other. Safe to call from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace quelmo {

inline constexpr const char* LINKS_FILE = "links.json";

class LinksStore {
 public:
  // `file`: the links file ("links.json" in the data directory).
  explicit LinksStore(std::filesystem::path file);
  LinksStore(const LinksStore&) = delete;
  LinksStore& operator=(const LinksStore&) = delete;

  // The stored list; an empty array when the file does not exist. Throws
  // std::system_error when it cannot be read and std::runtime_error (a
  // nlohmann parse error among them) when it is not a JSON array; the file
  // is then left as it is.
  nlohmann::ordered_json load_links() const;
  // Replaces the file with `links` (two-space indentation). Throws
  // std::system_error when it cannot be written; the old file then stays.
  void save_links(const nlohmann::ordered_json& links);

  // Appends {"label": label, "url": url}; throws as load_links and
  // save_links, and then changes nothing.
  void add_link(const std::string& label, const std::string& url);
  // Removes entry `index` when there is one; false when there is none (the
  // file is then not rewritten). Throws as load_links and save_links.
  bool remove_link(std::size_t index);

 private:
  nlohmann::ordered_json load_unlocked() const;

  const std::filesystem::path file_;
  mutable std::mutex mutex_;
};

// The url to store for `url` as given (trimmed, not empty): kept when it
// begins with "http://" or "https://" (exactly, in lower case), otherwise
// with "https://" put in front. What is stored is therefore always an http
// or https address, never javascript: or data:.
std::string link_url(const std::string& url);

}  // namespace quelmo
