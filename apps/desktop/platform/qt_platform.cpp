#include "qt_platform.h"

#include "relocate-core/sys.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cerrno>
#include <cstdio>

namespace roomwise {

std::string render_trash_failure(std::string_view description)
{
    std::string out = "Unknown { description: \"";
    for (char ch : description) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
            } else {
                out += ch;
            }
        }
    }
    out += "\" }";
    return out;
}

relocate::Status QtCorePlatform::move_to_trash(const Path& path)
{
    // The Trash operation is given the file in its canonical folder, so the
    // entry it records names where the file really was.
    Path parent = relocate::parent_of(path);
    std::string_view name = relocate::last_name(path);
    auto folder = relocate::sys::canonicalize(parent.empty() ? Path(".") : parent);
    if (!folder) {
        return relocate::failure(render_trash_failure("While deleting '" + relocate::display_text(path) +
                                                      "', resolving its folder '" + relocate::display_text(parent) +
                                                      "' failed: " + folder.error().text),
                                 folder.error().code);
    }
    Path target = relocate::join(*folder, name);

    QFile file(QFile::decodeName(QByteArray(target.data(), static_cast<qsizetype>(target.size()))));
    errno = 0;
    if (file.moveToTrash())
        return {};
    int err = errno;
    // The toolkit's text when it has one; otherwise the system's text for
    // the error the failed call left behind.
    std::string reason = file.errorString().toStdString();
    if (reason.empty() || reason == "Unknown error")
        reason = err != 0 ? relocate::os_error_text(err) : std::string("the file could not be moved to the Trash");
    return relocate::failure(render_trash_failure("While deleting '" + relocate::display_text(target) +
                                                  "', `moveToTrash` failed: " + reason),
                             err);
}

} // namespace roomwise
