#pragma once

#include <QString>

namespace doz {

// The application-support folder (XDG data home), made on first use with mode 0700.
QString appSupportDir();

// A private temporary folder of this user (mode 0700, owned by us), used where files would
// otherwise sit in the shared temporary folder.
QString privateTempDir();

// Makes dir (and parents) and sets it to 0700; false when it exists but is not ours.
bool ensurePrivateDir(const QString &dir);

} // namespace doz
