#pragma once

// What the subcommands print: their reports as text, and the small helpers
// they share to read the engine's JSON answers.

#include "relocate-core/destination.h"
#include "relocate-core/plan.h"
#include "roomwise/records.h"
#include "roomwise/relocation_report.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace roomwise::cli {

// "roomwise-cli: <text>" on standard error; returns exit_failed.
int fail(std::string_view text);

// Like the window's finished-job notice: 复制搬迁：失败。<message>
std::string job_notice(const Job& job);

// A member of an answer, or 0 / "" / nothing when missing or of another type.
uint64_t u64_of(const nlohmann::json& object, std::string_view key);
std::string text_of(const nlohmann::json& object, std::string_view key);
std::vector<std::string> texts_of(const nlohmann::json& object, std::string_view key);

// One "  - <line>" per line.
void print_list(std::ostream& out, const std::vector<std::string>& lines);
// One line of JSON.
std::string compact(const nlohmann::json& value);

// Totals, warnings and the `top` largest files as a table.
void print_scan(const ScanResult& scan, size_t top);
// The preflight plan as the user reads it.
void print_plan(const relocate::RelocationPlan& plan);
// The destination's type and what it cannot hold or would lose.
void print_destination(std::ostream& out, const std::optional<relocate::DestinationCheck>& check);
// A finished relocation's report.
void print_move_report(const RelocationReport& report);
// The stored jobs, newest first, with their results.
void print_history(const std::vector<Job>& jobs);

} // namespace roomwise::cli
