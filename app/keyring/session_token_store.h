#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace doz {

class LocalStore;

// The session token of the signed-in account, kept under "zazazid.session" in the secure store,
// with an in-memory copy so that a keychain that refuses to work does not sign the user out during
// the session. None of these ever fails.

// The stored token, or "" when none (the in-memory copy when the store has no entry or cannot be read).
QCoro::Task<QString> loadSession(LocalStore &store);
// Keeps the token (in memory first, so it holds even when the write fails).
QCoro::Task<> saveSession(LocalStore &store, QString token);
// Removes the token; failures of the removal are ignored.
QCoro::Task<> clearSession(LocalStore &store);

// "" when the last read or write of the store succeeded, "read" or "write" when it failed.
QString sessionStoreProblem();

} // namespace doz
