#pragma once

// Device data that must survive a restart but is no secret (the outbox of unsent texts, the
// records of resumable uploads, the avatar catalogue) lives in small private files, never in the
// keychain: a locked keyring must not hold a send back, and rewriting such data must not cost an
// unlock prompt.

#include "keyring/local_store.h"

#include <QHash>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace doz {

// One small private file (mode 0600) that a crash leaves whole: every write replaces it through
// "<path>.new", flushed to disk and renamed over it, and the folder is flushed after the rename,
// off the UI thread. Writes land in call order. Each write carries the whole content, so a write
// asked while an earlier one is still on its way to disk is merged with the ones after it: only the
// newest text is written next, and every caller resumes once a text at least as new as its own is
// on disk. A refused write (a full disk) answers its caller at once and is tried again on the
// clock, 1 s after the first refusal and twice as long after each further one (at most 60 s),
// until the newest text is on disk.
class PrivateTextFile {
public:
    explicit PrivateTextFile(QString path);

    // The text as last written (after the writes asked before), or none when there is no file or it
    // cannot be read.
    QCoro::Task<std::optional<QString>> read();
    // The same without waiting (for a caller that knows no write is on its way).
    std::optional<QString> readNow() const;
    // Stores the text; the empty text removes the file. False when the disk refused it (the file
    // then keeps its previous content until a retry lands). Never throws.
    QCoro::Task<bool> write(QString text);
    // False while the newest text asked for is not on disk because the disk refused it.
    bool onDisk() const;

    const QString &path() const;
    // Writes done on disk since this object was made (tests, benchmarks).
    int diskWrites() const;

    struct Shared;

private:
    std::shared_ptr<Shared> _d;
};

// The key-value store over one private JSON file: the same interface as the keychain store, for
// data that is no secret. Values are kept in memory once read; every change rewrites the file.
// A file that does not parse is never overwritten blind: it is set aside as "<path>.bad-<ms>" (the
// clock's time), the complete entries before the damage are kept, and the log says so.
class PrivateFileStore : public LocalStore {
public:
    explicit PrivateFileStore(QString path);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    // "" once the value is on disk; "refused" when the disk refused it (a retry is on its way).
    QCoro::Task<QString> writeChecked(QString key, QString value) override;
    QCoro::Task<> removeLegacyUploads() override;

    const PrivateTextFile &file() const { return _file; }

private:
    void _load();
    QCoro::Task<> _flush();

    PrivateTextFile _file;
    QHash<QString, QString> _values;
    bool _loaded = false;
};

// Where the device keeps such files: one store per account (by server origin and user id) and one
// store for caches shared by every account.
class DeviceFiles {
public:
    virtual ~DeviceFiles();
    virtual LocalStore &account(const QString &origin, qint64 userId) = 0;
    virtual LocalStore &cache() = 0;
};

// The files under a root folder: "<root>/accounts/<origin folder>/<user id>/device.json" for an
// account (the origin folder as the device store names it), "<root>/cache/shared.json" for caches.
class FolderDeviceFiles : public DeviceFiles {
public:
    explicit FolderDeviceFiles(QString root);

    LocalStore &account(const QString &origin, qint64 userId) override;
    LocalStore &cache() override;

    QString accountPath(const QString &origin, qint64 userId) const;
    QString cachePath() const;

private:
    QString _root;
    std::map<std::pair<QString, qint64>, std::unique_ptr<PrivateFileStore>> _accounts;
    std::unique_ptr<PrivateFileStore> _cache;
};

// The process's files under the application-support folder, made on first use and kept until the
// process ends.
DeviceFiles &sharedDeviceFiles();

} // namespace doz
