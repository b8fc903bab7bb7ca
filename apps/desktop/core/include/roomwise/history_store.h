#pragma once

namespace roomwise {

// Where a context keeps the record of its jobs. Every job is recorded in the
// state's history list as it begins and ends; the store says whether that
// list also goes to disk.
enum class HistoryStore {
    // history.json in the data folder, written through history.tmp as each
    // job begins and ends, with the space reserve beside it. The window,
    // `commands`, `undo-trash` and `discard-partial` own such a folder.
    data_folder,
    // Nothing is written: the jobs live in memory only and end with the
    // process. For a context that owns no data folder (the terminal's
    // one-shot subcommands, which may run beside the folder's owner).
    memory,
};

} // namespace roomwise
