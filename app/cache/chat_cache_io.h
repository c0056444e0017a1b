#pragma once

#include "cache/chat_cache.h"
#include "base/serial_chain.h"

#include <QHash>

#include <memory>
#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace doz {

// The chat snapshot cache the app state holds.
class ChatCacheIdentity {
public:
    virtual ~ChatCacheIdentity();

    virtual QCoro::Task<std::optional<ChatCacheData>> read(qint64 user, QString origin) = 0;
    // Completes when written; never fails.
    virtual QCoro::Task<> write(ChatCacheData data) = 0;
    // Completes when everything was removed; a failure reaches the caller.
    virtual QCoro::Task<> wipe() = 0;
    // The user whose snapshot was written last for the origin (at least 1), or none.
    virtual QCoro::Task<std::optional<qint64>> lastUserId(QString origin) = 0;
};

struct ChatCacheWipeFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The cache root: "cache" in the application-support folder. Each origin has its own folder in it,
// which the device store's database files share.
QString chatCacheDir();
// The origin's folder name: the first 16 hex digits of the SHA-256 of the origin text.
QString originFolderName(const QString &origin);

// Snapshots as files: "<user id>.json" and "last-user" in each origin folder.
class FileChatCache : public ChatCacheIdentity {
public:
    explicit FileChatCache(QString root);

    QCoro::Task<std::optional<ChatCacheData>> read(qint64 user, QString origin) override;
    QCoro::Task<> write(ChatCacheData data) override;
    QCoro::Task<> wipe() override;
    QCoro::Task<std::optional<qint64>> lastUserId(QString origin) override;

    QString root() const { return _root; }
    QString snapshotPath(qint64 user, const QString &origin) const;

private:
    QString originDir(const QString &origin) const;
    void forget(const QString &path) { _digests.remove(path); }

    QString _root;
    SerialChain _queue;
    QHash<QString, QByteArray> _digests; // path -> hex SHA-256 of the bytes this process wrote there
    QHash<QString, qint64> _lastUsers;   // origin -> user last written to its "last-user"
};

// Snapshots kept in memory (test runs).
class MemoryChatCache : public ChatCacheIdentity {
public:
    QCoro::Task<std::optional<ChatCacheData>> read(qint64 user, QString origin) override;
    QCoro::Task<> write(ChatCacheData data) override;
    QCoro::Task<> wipe() override;
    QCoro::Task<std::optional<qint64>> lastUserId(QString origin) override;

private:
    QHash<QString, QHash<qint64, QByteArray>> _texts;
    QHash<QString, qint64> _lastUsers;
};

// True when the process runs under the test runner (the variable DOZ_TEST_RUNNER is set): stores
// then keep nothing on disk.
bool underTestRunner();

// The app's cache: in memory under the test runner, else files under chatCacheDir().
std::unique_ptr<ChatCacheIdentity> chatCache();

} // namespace doz
