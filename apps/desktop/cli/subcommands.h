#pragma once

// The subcommands. Each returns the process exit status (job_watch.h).
// scan_command.cpp: scan; relocation_commands.cpp: plan, relocate (these
// three run in a one-shot context, one_shot.h); data_folder_commands.cpp:
// history, commands, undo-trash, discard-partial.

#include <cstddef>
#include <string>
#include <vector>

namespace roomwise::cli {

enum class Output { text, json };
enum class Confirmation { ask, given };

struct ScanOptions {
    std::string folder;
    size_t top = 20;
    Output output = Output::text;
    bool folders = false;   // also the largest folders
    size_t depth = 2;       // folder levels shown below DIR
};
int run_scan(const ScanOptions& options);

struct PlanOptions {
    std::string source;
    std::string destination;
    Output output = Output::text;
};
int run_plan(const PlanOptions& options);

struct RelocateOptions {
    std::string source;
    std::string destination;
    Confirmation confirmation = Confirmation::ask;
    Output output = Output::text;
};
int run_relocate(const RelocateOptions& options);

int run_history(Output output);

int run_commands();

// Moves the files of the last Trash job (of the window or `commands`) back
// to their places; recorded in the history like the window's jobs.
int run_undo_trash(Output output);

// Moves the folder left by the last failed, cancelled or interrupted
// relocation (of the window or `relocate`) to the Trash; recorded in the
// history like the window's jobs.
int run_discard_partial(Output output);

} // namespace roomwise::cli
