/*
 * Gives each module a named spdlog logger that feeds one shared fan-out sink, and escapes control
 * characters so every message stays one line. get registers a OneLineLogger under a lock, and all
 * of these loggers write into the distribution sink that shared_sink builds once. Its
 * standard-error child passes only warnings and above. add_sink and remove_sink change the
 * children of that same sink, so a sink added later also receives lines from loggers created
 * before it.
 */
#include "common/log.h"

#include <fmt/format.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>

namespace quelmo::log {
namespace {

// Tab, line feed and carriage return are below 0x20 too, so has_controls flags them.
bool is_c0_or_del(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The lead byte of a UTF-8 encoded C1 control (U+0080 to U+009F is C2 80..9F).
bool is_c1_at(std::string_view text, std::size_t i) {
  // The bound check stops a lone 0xc2 at the end from reading past the text; such a byte is kept
  // as it is.
  return static_cast<unsigned char>(text[i]) == 0xc2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

bool has_controls(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (is_c0_or_del(static_cast<unsigned char>(text[i])) || is_c1_at(text, i)) return true;
  return false;
}

// A logger whose messages reach its sinks with their control characters
// escaped, whichever sink or pattern formats them.
class OneLineLogger final : public spdlog::logger {
 public:
  OneLineLogger(std::string name, spdlog::sink_ptr sink)
      : spdlog::logger(std::move(name), std::move(sink)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    const std::string_view payload(message.payload.data(), message.payload.size());
    // Without controls the original message is passed on unchanged, so the common case makes no
    // copy. Otherwise the copy's payload views `escaped`, which lives until the base call has
    // formatted it into every sink.
    if (!has_controls(payload)) return spdlog::logger::sink_it_(message);
    const std::string escaped = escape_controls(payload);
    spdlog::details::log_msg copy = message;
    copy.payload = spdlog::string_view_t(escaped.data(), escaped.size());
    spdlog::logger::sink_it_(copy);
  }
};

std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sink() {
  // A function-local static, so the sink is built once, on first use, even when several threads
  // log at once.
  static auto sink = [] {
    auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    console->set_level(spdlog::level::warn);
    console->set_pattern("%v");
    dist->add_sink(console);
    return dist;
  }();
  return sink;
}

std::mutex registry_mutex;

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The named escapes come before the generic C0 case, which would otherwise turn a line feed
    // into \x0a.
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (is_c0_or_del(c)) {
      out += fmt::format("\\x{:02x}", c);
    } else if (is_c1_at(text, i)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  // The lock makes the lookup and the registration one step, so two threads asking for the same
  // new name get one logger. spdlog refuses a second logger with the same name.
  std::lock_guard lock(registry_mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<OneLineLogger>(name, shared_sink());
  logger->set_level(spdlog::level::debug);
  logger->set_pattern("%v");
  spdlog::register_logger(logger);
  return logger;
}

void add_sink(const spdlog::sink_ptr& sink) {
  sink->set_pattern("%v");
  shared_sink()->add_sink(sink);
}

void remove_sink(const spdlog::sink_ptr& sink) { shared_sink()->remove_sink(sink); }

}  // namespace quelmo::log
