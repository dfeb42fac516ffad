// Named loggers, one per module. Every logger writes the bare message text;
// only warnings and errors reach standard error, lower levels are produced
// for any extra sink (tests attach one to read what was logged).
// Safe to call from any thread.
#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace quelmo::log {

// The logger called `name`, created on first use.
std::shared_ptr<spdlog::logger> get(const std::string& name);

// Adds a sink that receives every line of every logger at every level.
void add_sink(const spdlog::sink_ptr& sink);
void remove_sink(const spdlog::sink_ptr& sink);

}  // namespace quelmo::log
