#pragma once

// The extended attributes of one open file given to another, shared by the
// tree copy (source file to its copy) and the rewriting of references (a
// copied file to the new file that replaces it).

#include "relocate-core/error.h"

namespace relocate {

// Access control lists appear on Linux as attributes named
// "system.posix_acl_*".
enum class AclRule {
    // The tree copy: a source's access control lists are not part of what a
    // copy carries over; the copy takes whatever its destination folder gives.
    skip,
    // The rewriting: it reads the copied file it replaces, so a list found
    // there is the destination's own (inherited there or set on the copy) and
    // goes to the replacement unchanged, which then differs from the copied
    // file in its content only.
    keep,
};

// Writes each attribute of `from_fd` (in listing order, whole values) to
// `to_fd`, creating or replacing it; one removed since the listing is passed
// over. With `refusal_accepted` (the destination was shown not to keep
// them), an attribute the destination refuses is left out.
Status copy_attributes(int from_fd, int to_fd, AclRule acls, bool refusal_accepted);

} // namespace relocate
