#pragma once

// The later launch's side of the one-program-per-user meeting point: it hands "reopen" to the
// running program over the local socket the running one listens on (single_instance.h). Written on
// the system's sockets rather than Qt's network module, so that the launcher can ask before its
// first frame without mapping that module and what it pulls in.

#include <QString>

#include <optional>

namespace doz::host {

// The meeting point in the user's runtime folder, or none when the environment names no such folder.
std::optional<QString> runtimeInstanceSocket();

// Whether a running program took "reopen" on that socket within the wait. Nothing is sent unless the
// socket's folder is this user's alone (owned, mode 0700): anyone else could listen there.
bool handOverToRunning(const QString &socketPath, int waitMs = 1000);

} // namespace doz::host
