#include "cache/chat_cache_io.h"

#include "base/app_paths.h"
#include "base/safe_file.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QThread>

namespace doz {

ChatCacheIdentity::~ChatCacheIdentity() = default;

namespace {

const QString lastUserFile = QStringLiteral("last-user");
constexpr qint64 lastUserMaxBytes = 32;

std::optional<ChatCacheData> decode(const QByteArray &bytes, const QString &origin, qint64 user)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return ChatCacheData::fromJson(doc.object(), origin, user);
}

// The bounded text of one snapshot, its bytes and their digest, made on a short-lived worker
// thread so that neither the encoding nor the hashing of up to 8 MiB runs on the UI thread.
struct EncodeJob {
    QByteArray bytes;
    QByteArray digest;
    std::shared_ptr<ChainGate> done = std::make_shared<ChainGate>();
};

std::shared_ptr<EncodeJob> startEncoding(ChatCacheData data)
{
    auto job = std::make_shared<EncodeJob>();
    QThread *worker = QThread::create([job, data = std::move(data)] {
        job->bytes = data.encodeBounded();
        job->digest = QCryptographicHash::hash(job->bytes, QCryptographicHash::Sha256).toHex();
    });
    worker->setObjectName(QStringLiteral("zazazid-snapshot"));
    // The finished signal reaches the UI thread after the worker's last write to the job.
    QObject::connect(worker, &QThread::finished, QCoreApplication::instance(), [job, worker] {
        worker->deleteLater();
        job->done->open();
    });
    worker->start();
    return job;
}

} // namespace

QString chatCacheDir()
{
    return QDir(appSupportDir()).filePath(QStringLiteral("cache"));
}

QString originFolderName(const QString &origin)
{
    return QString::fromLatin1(QCryptographicHash::hash(origin.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

bool underTestRunner()
{
    return qEnvironmentVariableIsSet("DOZ_TEST_RUNNER");
}

std::unique_ptr<ChatCacheIdentity> chatCache()
{
    if (underTestRunner())
        return std::make_unique<MemoryChatCache>();
    return std::make_unique<FileChatCache>(chatCacheDir());
}

// --- FileChatCache ---

FileChatCache::FileChatCache(QString root) : _root(std::move(root)) {}

QString FileChatCache::originDir(const QString &origin) const
{
    return QDir(_root).filePath(originFolderName(origin));
}

QString FileChatCache::snapshotPath(qint64 user, const QString &origin) const
{
    return QDir(originDir(origin)).filePath(QString::number(user) + QStringLiteral(".json"));
}

QCoro::Task<> FileChatCache::write(ChatCacheData data)
{
    const qint64 user = data.user;
    const QString origin = data.origin;
    // Encoding starts at once and overlaps with the writes queued before this one.
    const std::shared_ptr<EncodeJob> job = startEncoding(std::move(data));

    SerialChain::Turn turn = _queue.take();
    auto previous = turn.wait();
    co_await previous;
    ChainGate::Awaiter encoded{job->done};
    co_await encoded;

    const QString dir = originDir(origin);
    if (!ensurePrivateDir(dir))
        co_return;
    const QString path = snapshotPath(user, origin);
    // The digest only stands for a file that is still there: the store's import deletes snapshots
    // behind our back, and an identical later write must bring the file back.
    const auto known = _digests.constFind(path);
    if (known == _digests.cend() || *known != job->digest || !QFileInfo::exists(path)) {
        if (writeFileSafely(path, job->bytes, QStringLiteral(".tmp")))
            _digests.insert(path, job->digest);
    }
    const auto last = _lastUsers.constFind(origin);
    if (last == _lastUsers.cend() || *last != user) {
        if (writeFileSafely(QDir(dir).filePath(lastUserFile), QByteArray::number(user), QStringLiteral(".tmp")))
            _lastUsers.insert(origin, user);
    }
}

QCoro::Task<std::optional<ChatCacheData>> FileChatCache::read(qint64 user, QString origin)
{
    auto idle = _queue.idle();
    co_await idle;

    const QString path = snapshotPath(user, origin);
    std::optional<ChatCacheData> data;
    QFile file(path);
    if (file.exists() && file.size() <= ChatCacheData::maxBytes && file.open(QIODevice::ReadOnly))
        data = decode(file.read(ChatCacheData::maxBytes + 1), origin, user);
    if (!data) {
        // Missing, oversized, damaged or foreign: it is of no use to anyone, so it goes.
        forget(path);
        file.close();
        QFile::remove(path);
    }
    co_return data;
}

QCoro::Task<std::optional<qint64>> FileChatCache::lastUserId(QString origin)
{
    auto idle = _queue.idle();
    co_await idle;

    QFile file(QDir(originDir(origin)).filePath(lastUserFile));
    if (!file.open(QIODevice::ReadOnly) || file.size() > lastUserMaxBytes)
        co_return std::nullopt;
    bool ok = false;
    const qint64 user = QString::fromUtf8(file.read(lastUserMaxBytes + 1)).trimmed().toLongLong(&ok);
    if (!ok || user < 1)
        co_return std::nullopt;
    co_return user;
}

QCoro::Task<> FileChatCache::wipe()
{
    SerialChain::Turn turn = _queue.take();
    auto previous = turn.wait();
    co_await previous;

    _digests.clear();
    _lastUsers.clear();
    // Never a recursive removal of "" (the working folder) or of a path that depends on it.
    if (_root.isEmpty() || QDir::isRelativePath(_root) || QDir::cleanPath(_root) == QLatin1String("/"))
        throw ChatCacheWipeFailed("the chat cache folder is not an absolute path");
    QDir root(_root);
    if (root.exists() && !root.removeRecursively())
        throw ChatCacheWipeFailed("the chat cache folder could not be removed");
    if (!ensurePrivateDir(_root))
        throw ChatCacheWipeFailed("the chat cache folder could not be made again");
}

// --- MemoryChatCache ---

QCoro::Task<std::optional<ChatCacheData>> MemoryChatCache::read(qint64 user, QString origin)
{
    const auto texts = _texts.constFind(origin);
    if (texts == _texts.cend() || !texts->contains(user))
        co_return std::nullopt;
    co_return decode(texts->value(user), origin, user);
}

QCoro::Task<> MemoryChatCache::write(ChatCacheData data)
{
    _texts[data.origin].insert(data.user, data.encodeBounded());
    _lastUsers.insert(data.origin, data.user);
    co_return;
}

QCoro::Task<> MemoryChatCache::wipe()
{
    _texts.clear();
    _lastUsers.clear();
    co_return;
}

QCoro::Task<std::optional<qint64>> MemoryChatCache::lastUserId(QString origin)
{
    const auto it = _lastUsers.constFind(origin);
    if (it == _lastUsers.cend())
        co_return std::nullopt;
    co_return *it; // co_return-ok: a const iterator copies
}

} // namespace doz
