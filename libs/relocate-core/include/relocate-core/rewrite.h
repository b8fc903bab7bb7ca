#pragma once

// Adapting and checking a finished copy: rewriting repoints interpreter
// lines, "pyvenv.cfg" files and activation scripts that name the source so
// that they name the copy; verification checks every script's interpreter in
// the copy. Only ever writes inside the copy; never touches the source.

#include "relocate-core/destination.h"
#include "relocate-core/hooks.h"
#include "relocate-core/paths.h"
#include "relocate-core/text_rules.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace relocate {

struct RewriteReport {
    std::string root;                   // the copy's root as walked
    std::vector<std::string> rewritten; // relative paths of written files, in walk order
    std::vector<std::string> errors;    // walk errors, then write failures

    bool operator==(const RewriteReport&) const = default;

    // {"errors", "rewritten", "root"}
    nlohmann::json to_json() const;
};

enum class VerifyStatus { references_checked, not_applicable, failed };

std::string_view status_text(VerifyStatus status);

struct VerifyReport {
    std::string root;
    uint64_t checked = 0;
    std::vector<std::string> errors;
    std::vector<std::string> outside; // "{path} -> {interpreter}"
    VerifyStatus status = VerifyStatus::not_applicable;

    bool operator==(const VerifyReport&) const = default;

    // {"checked", "errors", "outside", "root", "status"}
    nlohmann::json to_json() const;
};

struct RewriteOptions {
    // Moments a test can act at; none in the product.
    const RelocationHooks* hooks = nullptr;
    // The losses the copy was allowed (CopyOptions::accepted): a rewritten
    // file then takes what the destination keeps of its bits and attributes.
    AcceptedLosses accepted;
};

// `source` is the source directory the job started with; `copy` the root
// of the new copy. Works on bytes: only the source path's bytes on a path
// boundary change, every other byte stays. A file that cannot be read or
// written is an error. Folders whose entries changed keep their mode and
// get back their modification time; every rewritten file is on stable
// storage when this returns. Never fails as a whole.
RewriteReport rewrite_references(const Path& source, const Path& copy);
// The same below the copy's open root folder (borrowed), acting only
// relative to descriptors held from it; `copy_text` is the copy's path, the
// text that replaces the source's.
RewriteReport rewrite_references_at(const Path& source, int copy_root, const Path& copy_text,
                                    const RewriteOptions& options);

// Read-only. Never fails as a whole. With `source`, a script whose
// interpreter still lies in the source, or a "pyvenv.cfg" or activation
// script that still names it, is an error.
VerifyReport verify_paths(const Path& copy);
VerifyReport verify_paths(const Path& copy, const Path& source);
VerifyReport verify_paths_at(int copy_root, const Path& copy_text, const Path& source);

} // namespace relocate
