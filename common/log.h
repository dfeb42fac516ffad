// Named loggers, one per module. Every logger writes the bare message text;
// only warnings and errors reach standard error, lower levels are produced
// for any extra sink (tests attach one to read what was logged).
//
// Every message is one line: control characters in it (line feeds included,
// typically from texts a switch or a user supplied) reach the sinks as
// visible escapes, so no text can start a line of its own or drive the
// terminal. Safe to call from any thread.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <memory>
#include <string>
#include <string_view>

namespace quelmo::log {

// The logger called `name`, created on first use.
std::shared_ptr<spdlog::logger> get(const std::string& name);

// Adds a sink that receives every line of every logger at every level.
void add_sink(const spdlog::sink_ptr& sink);
void remove_sink(const spdlog::sink_ptr& sink);

// `text` with every control character written as a visible escape: "\n",
// "\r", "\t" by name, other C0 characters and DEL as "\x1b"-style, C1
// characters (U+0080 to U+009F) as "\u009b"-style. Everything else,
// backslashes included, is kept as it is. Used for every log message and
// for device texts bound for other line-based records (the alert log).
std::string escape_controls(std::string_view text);

}  // namespace quelmo::log
