/*
 * Gives the extended attributes of one open file to another, one at a time, stopping at the first
 * error unless the destination's refusal was accepted.
 */
#include "attributes.h"

#include "relocate-core/sys.h"

#include <cerrno>
#include <string_view>

namespace relocate {

namespace {

bool is_acl_attribute(std::string_view name) { return name.starts_with("system.posix_acl_"); }

// What a destination answers for an attribute it cannot hold at all.
bool attribute_refused(int code) { return code == ENOTSUP || code == EOPNOTSUPP || code == EPERM || code == EACCES; }

} // namespace

Status copy_attributes(int from_fd, int to_fd, AclRule acls, bool refusal_accepted)
{
    // A failed listing ends the copy before any attribute is written.
    auto names = sys::list_xattrs_fd(from_fd);
    if (!names)
        return std::unexpected(names.error());
    for (const auto& name : *names) {
        if (acls == AclRule::skip && is_acl_attribute(name))
            continue;
        auto value = sys::get_xattr_fd(from_fd, name);
        if (!value)
            return std::unexpected(value.error());
        if (!value->has_value())
            continue; // removed since the listing
        if (auto st = sys::set_xattr_fd(to_fd, name, **value); !st) {
            // Only the refusal codes are passed over; any other write error ends the copy, leaving
            // the attributes already written in place.
            if (refusal_accepted && attribute_refused(st.error().code))
                continue;
            return st;
        }
    }
    return {};
}

} // namespace relocate
