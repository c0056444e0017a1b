#pragma once

// The store database file: opening with the owner check, the schema, and home ids.

#include "store/store_sql.h"

#include <QString>

#include <memory>

namespace doz::store {

inline constexpr int kStoreSchemaVersion = 1;

// Opens or creates the store of one owner (origin, user id) at path (":memory:" for a store that
// lives only in memory). A damaged file is logged, deleted and created again; a foreign file
// (another owner or schema version) is deleted and created again silently. Other SQLite errors
// propagate; a file that is still wrong after being recreated throws StoreStateError("store schema").
std::shared_ptr<Db> openStoreDatabase(const QString &path, const QString &origin, qint64 userId);

// The id of a home URL, inserting a row for a URL the file has not seen ("" is always 0).
qint64 homeId(Db &db, const QString &url);

// True for the SQLite results that mean the file is damaged: corrupt (11) and not a database (26).
bool isDamaged(const SqliteException &e);

// Deletes the file and its "-wal", "-shm" and "-journal" companions (nothing for ":memory:").
void deleteStore(const QString &path);

} // namespace doz::store
