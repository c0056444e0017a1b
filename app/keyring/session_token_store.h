#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace doz {

class LocalStore;

// The session token of each origin, kept under "zazazid.session." plus the origin in the secure
// store (a token is never sent to another origin), with an in-memory copy per origin so that a
// keychain that refuses to work does not sign the user out during the session. None of these
// ever fails.
//
// When a save or a clear does not reach the keychain, an older token may still be stored there;
// a small private file then holds the digest of the token that should be in effect, and the next
// start takes the stored token only when it matches (else the user signs in again).

QString sessionKeyFor(const QString &origin);
// Lowercase hex SHA-256 of a session token's UTF-8 bytes: what the records tied to a session hold.
QString sessionDigest(const QString &token);

// The stored token, or "" when none (the in-memory copy when the store has no entry or cannot be read).
// The entry that older versions kept for every origin is taken once as the built-in origin's.
QCoro::Task<QString> loadSession(LocalStore &store, QString origin);
// Keeps the token (in memory first, so it holds even when the write fails). Completes once the
// keychain has really answered: a prompt that waits for the user is waited for, and only a refusal
// (or a dismissed prompt) counts as a failed write.
QCoro::Task<> saveSession(LocalStore &store, QString origin, QString token);
// Removes the token; failures of the removal are not reported.
QCoro::Task<> clearSession(LocalStore &store, QString origin);

// "" when the last read or write of the store succeeded, "read" or "write" when it failed.
QString sessionStoreProblem();

// Drops the in-memory copies and the last problem: what a new start of the program begins with (tests).
void forgetSessionCopies();

// Where the file of tokens not known to be stored lives (tests point it elsewhere); "" restores
// the default, a file in the application-support folder.
void setSessionTrustFile(const QString &path);

} // namespace doz
