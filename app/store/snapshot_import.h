#pragma once

// The one-time import of an account's chat snapshot into its store database, run on the store's
// thread when the store opens, between opening the file and the boot read.

#include <QString>

namespace doz {
struct ChatCacheData;
}

namespace doz::store {

class Db;

// Imports the snapshot file at snapshotPath (written while the database was off) and deletes it
// and its ".tmp" companion, unless the file does not exist. The meta row "imported_json" = "1"
// makes the import happen once per database file.
//
// A snapshot that cannot be imported (too large, not JSON, another user, origin or version, a
// malformed part, an SQL error on its rows) is logged and deleted; its rows are rolled back and the
// database stays as it was, so the answer is still true. False only when the database itself turned
// out to be damaged, which the caller repairs by recreating it.
bool importLegacyJson(Db &db, const QString &snapshotPath, const QString &origin, qint64 userId);

// Writes the rows of one snapshot; runs inside the caller's transaction and throws on an error.
void importSnapshot(Db &db, const ChatCacheData &data);

} // namespace doz::store
