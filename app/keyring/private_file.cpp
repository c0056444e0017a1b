#include "keyring/private_file.h"

#include "base/app_paths.h"
#include "base/detach.h"
#include "base/safe_file.h"
#include "base/serial_chain.h"
#include "cache/chat_cache_io.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <coroutine>
#include <vector>

namespace doz {

namespace {

// The one thread that puts private files on disk, so that a flush never stalls the UI. It lives as
// long as the process: a write still queued at exit is lost whole, never torn.
QObject *diskWorker()
{
    static QObject *worker = [] {
        auto *thread = new QThread;
        thread->setObjectName(QStringLiteral("zazazid-private-files"));
        auto *object = new QObject;
        object->moveToThread(thread);
        thread->start();
        return object;
    }();
    return worker;
}

bool putOnDisk(const QString &path, const QByteArray &bytes, bool remove)
{
    if (remove)
        return !QFile::exists(path) || QFile::remove(path);
    return writeFileSafely(path, bytes, QStringLiteral(".new"));
}

// Runs one write on the disk thread and resumes the caller on the application's thread.
struct DiskWrite {
    QString path;
    QByteArray bytes;
    bool remove = false;
    std::shared_ptr<bool> ok = std::make_shared<bool>(false);

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h)
    {
        QCoreApplication *app = QCoreApplication::instance();
        if (!app) {
            *ok = putOnDisk(path, bytes, remove);
            h.resume();
            return;
        }
        QPointer<QCoreApplication> back(app);
        QMetaObject::invokeMethod(
            diskWorker(),
            [path = path, bytes = bytes, remove = remove, ok = ok, h, back] {
                *ok = putOnDisk(path, bytes, remove);
                if (back)
                    QMetaObject::invokeMethod(
                        back.data(), [h] { h.resume(); }, Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
    }
    bool await_resume() const noexcept { return *ok; }
};

} // namespace

// ---- PrivateTextFile ----------------------------------------------------------------------------

struct PrivateTextFile::Shared {
    QString path;
    quint64 asked = 0; // writes asked for
    QString latest;    // the text of the newest write asked
    bool busy = false;
    bool lastOk = true;
    int diskWrites = 0;
    GenerationGates written; // reaches the newest write that is on disk (or was refused)
};

namespace {

QCoro::Task<> drain(std::shared_ptr<PrivateTextFile::Shared> d);

} // namespace

PrivateTextFile::PrivateTextFile(QString path) : _d(std::make_shared<Shared>())
{
    _d->path = std::move(path);
}

const QString &PrivateTextFile::path() const
{
    return _d->path;
}

int PrivateTextFile::diskWrites() const
{
    return _d->diskWrites;
}

std::optional<QString> PrivateTextFile::readNow() const
{
    QFile file(_d->path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return QString::fromUtf8(file.readAll());
}

QCoro::Task<std::optional<QString>> PrivateTextFile::read()
{
    const auto d = _d;
    auto settled = d->written.waitFor(d->asked);
    co_await settled;
    co_return readNow();
}

QCoro::Task<bool> PrivateTextFile::write(QString text)
{
    const auto d = _d;
    const quint64 mine = ++d->asked;
    d->latest = std::move(text);
    auto settled = d->written.waitFor(mine);
    if (!d->busy) {
        d->busy = true;
        detach(drain(d), "private file");
    }
    co_await settled;
    co_return d->lastOk; // co_return-ok: a bool
}

namespace {

QCoro::Task<> drain(std::shared_ptr<PrivateTextFile::Shared> d)
{
    while (d->written.reached() < d->asked) {
        const quint64 newest = d->asked;
        const QString text = d->latest;
        DiskWrite write{d->path, text.toUtf8(), text.isEmpty()};
        const bool ok = co_await write;
        ++d->diskWrites;
        d->lastOk = ok;
        d->written.reach(newest);
    }
    d->busy = false;
}

} // namespace

// ---- PrivateFileStore ---------------------------------------------------------------------------

PrivateFileStore::PrivateFileStore(QString path) : _file(std::move(path)) {}

void PrivateFileStore::_load()
{
    if (_loaded)
        return;
    _loaded = true;
    // Read once, before any write of this run: later reads are answered from memory.
    const QJsonDocument document = QJsonDocument::fromJson(_file.readNow().value_or(QString()).toUtf8());
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.value().isString())
            _values.insert(it.key(), it.value().toString());
    }
}

QCoro::Task<> PrivateFileStore::_flush()
{
    QJsonObject object;
    for (auto it = _values.cbegin(); it != _values.cend(); ++it)
        object.insert(it.key(), it.value());
    const QString text = object.isEmpty() ? QString()
                                          : QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    auto written = _file.write(text);
    co_await written; // a refused write is left for the next change to carry again
}

QCoro::Task<std::optional<QString>> PrivateFileStore::read(QString key)
{
    _load();
    const auto it = _values.constFind(key);
    if (it == _values.cend())
        co_return std::nullopt;
    co_return *it; // co_return-ok: a const iterator copies
}

QCoro::Task<> PrivateFileStore::write(QString key, QString value)
{
    _load();
    const auto it = _values.constFind(key);
    if (value.isEmpty() ? it == _values.cend() : it != _values.cend() && *it == value)
        co_return;
    if (value.isEmpty())
        _values.remove(key);
    else
        _values.insert(key, value);
    auto flushed = _flush();
    co_await flushed;
}

QCoro::Task<> PrivateFileStore::removeLegacyUploads()
{
    _load();
    bool changed = false;
    for (auto it = _values.begin(); it != _values.end();) {
        if (isLegacyUploadKey(it.key())) {
            it = _values.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    if (!changed)
        co_return;
    auto flushed = _flush();
    co_await flushed;
}

// ---- DeviceFiles --------------------------------------------------------------------------------

DeviceFiles::~DeviceFiles() = default;

FolderDeviceFiles::FolderDeviceFiles(QString root) : _root(std::move(root)) {}

QString FolderDeviceFiles::accountPath(const QString &origin, qint64 userId) const
{
    return QDir(_root).filePath(QStringLiteral("accounts/") + originFolderName(origin) + QLatin1Char('/')
                                + QString::number(userId) + QStringLiteral("/device.json"));
}

QString FolderDeviceFiles::cachePath() const
{
    return QDir(_root).filePath(QStringLiteral("cache/shared.json"));
}

LocalStore &FolderDeviceFiles::account(const QString &origin, qint64 userId)
{
    auto &slot = _accounts[{origin, userId}];
    if (!slot)
        slot = std::make_unique<PrivateFileStore>(accountPath(origin, userId));
    return *slot;
}

LocalStore &FolderDeviceFiles::cache()
{
    if (!_cache)
        _cache = std::make_unique<PrivateFileStore>(cachePath());
    return *_cache;
}

DeviceFiles &sharedDeviceFiles()
{
    // Kept until the process ends, like the keychain store.
    static auto *files = new FolderDeviceFiles(appSupportDir());
    return *files;
}

} // namespace doz
