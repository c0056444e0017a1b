#pragma once

#include <QString>

namespace doz {

// The application-support folder (XDG data home), made on first use with mode 0700.
QString appSupportDir();

// A private temporary folder of this user (mode 0700, owned by us), used where files would
// otherwise sit in the shared temporary folder.
QString privateTempDir();

// The user's cache folder of the app (XDG cache home, mode 0700): files that can be fetched
// again, such as opened downloads and avatars. It is disk-backed, unlike the runtime folder.
QString appCacheDir();

// Makes dir (and parents) and sets it to 0700; false when it exists but is not ours.
bool ensurePrivateDir(const QString &dir);

} // namespace doz
