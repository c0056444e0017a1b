/*
 * Turns an avatar key and a pixel size into picture bytes or a path on disk. The key is checked
 * and made into a file name, which identifies the load in a process-wide list; a request that
 * finds a load there waits on its outcome, any other starts one. A load updates the list before it
 * wakes its waiters. The list has no lock, so it relies on being used from one thread.
 */
#include "avatars/avatar_files.h"

#include "api/api.h"
#include "avatars/avatar_catalog.h"
#include "base/asset_paths.h"
#include "base/await_gate.h"
#include "base/detach.h"
#include "base/pool_job.h"
#include "engine/clock.h"
#include "files/avatar_file_io.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSet>
#include <QVariant>

#include <memory>
#include <utility>
#include <vector>

namespace doz {

namespace {

constexpr qsizetype kMaxKeyLength = 128;

using Outcome = SharedOutcome<std::optional<QByteArray>>;

// One pending or finished load of a file; bytes counts toward the cache's limit once it is known.
struct Load {
    // runLoad holds the load as well, so one dropped from the cache in mid-transfer still delivers
    // its outcome to those waiting.
    std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
    // Stays 0 while the load runs, so dropping a pending load subtracts nothing from the total.
    qint64 bytes = 0;
};

// The memory cache: file name to its load, in order of last use (the front goes out first).
class Loads {
public:
    // Removes the entry and its bytes from the total. avatarBytes puts it back at the end, which
    // is what keeps the list in order of last use.
    std::shared_ptr<Load> take(const QString &name)
    {
        for (auto it = _order.begin(); it != _order.end(); ++it) {
            if (it->first == name) {
                auto load = std::move(it->second);
                _bytes -= load->bytes;
                _order.erase(it);
                return load;
            }
        }
        return nullptr;
    }
    void put(const QString &name, std::shared_ptr<Load> load)
    {
        _bytes += load->bytes;
        _order.emplace_back(name, std::move(load));
    }
    // The pointer is compared as well as the name: after a drop, a second load of the same file
    // may stand here, and the first must not touch it.
    bool holds(const QString &name, const Load *load) const
    {
        for (const auto &[held, entry] : _order) {
            if (held == name)
                return entry.get() == load;
        }
        return false;
    }
    // Only the load that ended: a newer load of the same name stays.
    void remove(const QString &name, const Load *load)
    {
        if (holds(name, load))
            take(name);
    }
    // A load no longer held is not counted, since nothing would ever subtract its bytes again.
    void settle(const QString &name, Load *load, qint64 bytes)
    {
        if (!holds(name, load))
            return;
        // Set before the loop below, which may drop this very load and then subtracts the same
        // number.
        load->bytes = bytes;
        _bytes += bytes;
        // With 33,000,000 bytes held, a new 1,000,000 makes 34,000,000, above the limit of
        // 33,554,432, so entries leave from the front until the total fits.
        while (_bytes > kAvatarCacheBytes && !_order.empty())
            dropFirst();
    }
    // Leaves at most 199 entries, so that the put that follows in avatarBytes makes 200 at most.
    void makeRoom()
    {
        while (_order.size() > size_t(kAvatarCacheEntries - 1))
            dropFirst();
    }
    void clear()
    {
        _order.clear();
        _bytes = 0;
    }

private:
    void dropFirst()
    {
        _bytes -= _order.front().second->bytes;
        _order.erase(_order.begin());
    }

    std::vector<std::pair<QString, std::shared_ptr<Load>>> _order;
    qint64 _bytes = 0;
};

Loads &loads()
{
    static Loads held;
    return held;
}

// Built from the shipped catalogue, not the one in force: a preset added by the server has no
// asset and must be downloaded.
const QSet<QString> &bundledPresets()
{
    static const QSet<QString> ids = [] {
        QSet<QString> all;
        for (const AvatarPreset &preset : AvatarCatalog::builtIn().presets)
            all.insert(preset.id);
        return all;
    }();
    return ids;
}

// One plain GET: status 200 with 1 to kAvatarMaxBytes bytes, else nothing. A body is never held
// beyond the limit: a larger announced length or body ends the transfer at once.
QCoro::Task<std::optional<QByteArray>> download(QUrl url)
{
    struct Run {
        Gate finished;
        QByteArray body;
        bool answered = false;
        bool tooLarge = false;
    };
    auto run = std::make_shared<Run>();
    QNetworkReply *reply = avatarNetwork().get(QNetworkRequest(url));
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, run] {
        run->answered = true;
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        // An announced 3,000,000 bytes is refused before the body is read. The abort makes the
        // reply finish, which opens the gate below.
        if (length.isValid() && length.toLongLong() > kAvatarMaxBytes) {
            run->tooLarge = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, run] {
        run->answered = true;
        if (run->tooLarge)
            return;
        // Reads one byte past the limit at most, enough to prove the body too large: with
        // 2,097,000 bytes held, up to 153 more are taken.
        run->body += reply->read(kAvatarMaxBytes + 1 - run->body.size());
        if (run->body.size() > kAvatarMaxBytes) {
            run->tooLarge = true;
            run->body.clear();
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [run] { run->finished.open(); });
    // A server that never answers would hold this picture's load for the life of the process.
    Clock *clock = &Clock::current();
    const TimerId silence = clock->singleShot(kAvatarAnswerMs, reply, [reply, run] {
        if (!run->answered)
            reply->abort();
    });
    // Runs whether or not data is arriving, so a slow trickle ends too.
    const TimerId whole = clock->singleShot(kAvatarDownloadMs, reply, [reply] { reply->abort(); });

    auto finished = run->finished.wait();
    co_await finished;
    // The clock may have gone while the transfer ran (a test's clock); the timers ride on the reply.
    if (&Clock::current() == clock) {
        clock->cancel(silence);
        clock->cancel(whole);
    }
    // Takes what is still buffered in the reply; an aborted reply is closed and has nothing to
    // read.
    if (!run->tooLarge && reply->isOpen())
        run->body += reply->read(kAvatarMaxBytes + 1 - run->body.size());
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool ok = reply->error() == QNetworkReply::NoError && status == 200 && !run->tooLarge && !run->body.isEmpty()
                    && run->body.size() <= kAvatarMaxBytes;
    // Left to the event loop, as this code may still be running inside a signal of the reply.
    reply->deleteLater();
    if (!ok)
        co_return std::nullopt;
    co_return std::move(run->body);
}

QCoro::Task<std::optional<QByteArray>> readAsset(QString path)
{
    auto job = poolJob<std::optional<QByteArray>>([path]() -> std::optional<QByteArray> {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        QByteArray bytes = file.readAll();
        if (bytes.isEmpty() || file.error() != QFileDevice::NoError)
            return std::nullopt;
        return bytes;
    });
    co_return co_await job;
}

// The asset of a built-in preset (any size), else the copy on disk, else a download kept on disk.
QCoro::Task<std::optional<QByteArray>> loadFile(QString key, int size, QString name)
{
    // A shipped preset never falls through to disk or network: an unreadable asset yields nothing.
    if (isBundledPreset(key)) {
        auto asset = readAsset(assetPath(presetAsset(key)));
        co_return co_await asset;
    }
    auto disk = readAvatarFile(name);
    if (std::optional<QByteArray> kept = co_await disk)
        co_return kept;
    auto fetch = download(avatarUrl(key, size));
    std::optional<QByteArray> fetched = co_await fetch;
    if (!fetched)
        co_return std::nullopt;
    auto write = writeAvatarFile(name, *fetched);
    co_await write;
    co_return fetched;
}

// Turns an exception into an empty result, so that waiters always get an answer.
QCoro::Task<> runLoad(QString key, int size, QString name, std::shared_ptr<Load> load)
{
    std::optional<QByteArray> bytes;
    try {
        auto file = loadFile(key, size, name);
        bytes = co_await file;
    } catch (...) {
        bytes.reset();
    }
    if (bytes)
        loads().settle(name, load.get(), bytes->size());
    else
        loads().remove(name, load.get()); // tried again at the next request
    // Comes last: a waiter that got nothing and asks again at once must not find this ended load
    // in the cache. The move also empties bytes, whose size is needed above.
    load->outcome->succeed(std::move(bytes));
}

} // namespace

QNetworkAccessManager &avatarNetwork()
{
    // The client belongs to the application object and goes with it; the pointer then turns null
    // and the next call makes a new one.
    static QPointer<QNetworkAccessManager> network;
    if (!network) {
        network = new QNetworkAccessManager(QCoreApplication::instance());
        // A redirect is not followed; its status is not 200, so download yields nothing.
        network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    }
    return *network;
}

bool isAvatarKey(const QString &key)
{
    if (key.isEmpty() || key.size() > kMaxKeyLength || key.startsWith(QLatin1Char('.'))
        || key.contains(QLatin1String("..")))
        return false;
    // Compares plain ASCII ranges, so accented letters and other scripts are refused, as are
    // slashes.
    for (const QChar c : key) {
        const char16_t u = c.unicode();
        const bool allowed = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_'
                             || u == '.' || u == '-';
        if (!allowed)
            return false;
    }
    return true;
}

bool isPresetAvatar(const QString &key)
{
    return key.startsWith(QLatin1String("p-"));
}

QString presetAsset(const QString &key)
{
    return QStringLiteral("assets/avatars/") + key.mid(2) + QStringLiteral(".png");
}

bool isBundledPreset(const QString &key)
{
    return isPresetAvatar(key) && bundledPresets().contains(key.mid(2));
}

// This name serves as cache entry, disk file and last part of the address. Key "p-cat" at 128
// gives "p-cat-128.png", key "abc" at 512 gives "abc-512.jpg".
QString avatarFileName(const QString &key, int size)
{
    if (!isAvatarKey(key))
        return {};
    return key + QLatin1Char('-') + QString::number(size)
           + (isPresetAvatar(key) ? QStringLiteral(".png") : QStringLiteral(".jpg"));
}

QUrl avatarUrl(const QString &key, int size)
{
    const QString name = avatarFileName(key, size);
    if (name.isEmpty())
        return {};
    return Api::defaultOrigin().resolved(QUrl(QStringLiteral("/avatars/") + name));
}

QCoro::Task<std::optional<QByteArray>> avatarBytes(QString key, int size)
{
    const QString name = avatarFileName(key, size);
    if (name.isEmpty())
        co_return std::nullopt;
    std::shared_ptr<Load> load = loads().take(name);
    if (load) {
        loads().put(name, load); // now the most recently used
    } else {
        loads().makeRoom();
        load = std::make_shared<Load>();
        // Must be in the list before runLoad starts, because settle and remove look it up there
        // when it ends.
        loads().put(name, load);
        // Detached from this caller, since later requests may be waiting for the same load.
        detach(runLoad(key, size, name, load), "avatar load");
    }
    auto result = Outcome::wait(load->outcome);
    co_return co_await result;
}

QCoro::Task<std::optional<QString>> avatarPath(QString key)
{
    const QString name = avatarFileName(key, 128);
    if (name.isEmpty())
        co_return std::nullopt;
    auto onDisk = avatarFilePath(name);
    if (std::optional<QString> path = co_await onDisk)
        co_return path;
    auto load = avatarBytes(key, 128);
    const std::optional<QByteArray> bytes = co_await load;
    if (!bytes)
        co_return std::nullopt;
    // Needed even after a download: bytes from memory or from a shipped asset may have no file on
    // disk.
    auto write = writeAvatarFile(name, *bytes);
    co_await write;
    // Asked again rather than assumed, so the answer reflects what is on disk after the write.
    auto written = avatarFilePath(name);
    co_return co_await written;
}

void _forgetAvatarLoads()
{
    loads().clear();
}

} // namespace doz
