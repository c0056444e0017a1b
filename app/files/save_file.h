#pragma once

// File names that come from elsewhere (a chat file's name, an avatar's key) made safe to write.

#include <QString>

namespace doz {

constexpr int kSafeNameMaxBytes = 180;

// A name for the file system: no control, direction or zero-width characters, none of \ / : * ? " < > |,
// no leading or trailing dots and white space, no reserved device name, at most 180 bytes in UTF-8
// (the extension kept where it fits), "tep" when nothing is left. The result never contains a
// slash, a backslash or NUL and never begins with a dot, so it always names an entry of the folder
// it is joined to.
QString safeFileName(const QString &name);

// The longest prefix of whole code points within maxBytes of UTF-8, trailing dots and white space
// removed.
QString _utf8Prefix(const QString &text, int maxBytes);

// The extension (with its dot) of a path's last segment: from the last dot when that dot is neither
// the segment's first nor its last character; otherwise empty.
QString _fileExtension(const QString &path);

} // namespace doz
