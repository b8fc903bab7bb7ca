#pragma once

// Adapting and checking a finished copy: rewriting repoints interpreter
// lines, "pyvenv.cfg" files and activation scripts that name the source so
// that they name the copy; verification checks every script's interpreter in
// the copy. Only ever writes inside the copy; never touches the source.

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

    // {"checked", "errors", "outside", "root", "status"}
    nlohmann::json to_json() const;
};

// `source` is the source directory the job started with; `copy` the root
// of the new copy. Never fails as a whole.
RewriteReport rewrite_references(const Path& source, const Path& copy);

// Read-only. Never fails as a whole.
VerifyReport verify_paths(const Path& copy);

} // namespace relocate
