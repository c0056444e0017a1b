#include "keyring/private_file.h"

#include "base/app_paths.h"
#include "base/debug_log.h"
#include "base/detach.h"
#include "base/safe_file.h"
#include "base/serial_chain.h"
#include "cache/chat_cache_io.h"
#include "engine/clock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <coroutine>
#include <cstdio>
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

// The folder is flushed after the rename (or removal) too: without it a power cut can bring back
// the old file, or none, although the new one was flushed.
bool putOnDisk(const QString &path, const QByteArray &bytes, bool remove)
{
    if (remove) {
        if (!QFile::exists(path))
            return true;
        if (!QFile::remove(path))
            return false;
    } else if (!writeFileSafely(path, bytes, QStringLiteral(".new"))) {
        return false;
    }
    syncFolderOf(path);
    return true;
}

constexpr qint64 kFirstRetryMs = 1000;
constexpr qint64 kLastRetryMs = 60'000;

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
    int refusals = 0;        // refused writes in a row
    Timer retry;             // the next try after a refusal
    GenerationGates written; // reaches the newest write that is on disk (or was refused)
};

namespace {

QCoro::Task<> drain(std::shared_ptr<PrivateTextFile::Shared> d);

void startDrain(const std::shared_ptr<PrivateTextFile::Shared> &d)
{
    d->busy = true;
    d->retry.cancel();
    detach(drain(d), "private file");
}

// After a refusal the newest text is written again later, with no caller waiting for it.
void planRetry(const std::shared_ptr<PrivateTextFile::Shared> &d)
{
    const qint64 delay = std::min(kLastRetryMs, kFirstRetryMs << std::min(d->refusals - 1, 6));
    std::weak_ptr<PrivateTextFile::Shared> weak = d;
    d->retry.start(delay, [weak] {
        if (const auto alive = weak.lock(); alive && !alive->busy && !alive->lastOk)
            startDrain(alive);
    });
}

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

bool PrivateTextFile::onDisk() const
{
    return _d->lastOk;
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
    if (!d->busy)
        startDrain(d);
    co_await settled;
    co_return d->lastOk; // co_return-ok: a bool
}

namespace {

QCoro::Task<> drain(std::shared_ptr<PrivateTextFile::Shared> d)
{
    // A retry runs once with nothing new asked; new writes run until the newest is settled.
    do {
        const quint64 newest = d->asked;
        const QString text = d->latest;
        DiskWrite write{d->path, text.toUtf8(), text.isEmpty()};
        const bool ok = co_await write;
        ++d->diskWrites;
        d->lastOk = ok;
        d->refusals = ok ? 0 : d->refusals + 1;
        if (d->refusals == 1)
            zlog(QStringLiteral("device file"),
                 QFileInfo(d->path).fileName() + QStringLiteral(" was refused by the disk; trying again"));
        d->written.reach(newest);
    } while (d->written.reached() < d->asked);
    d->busy = false;
    if (!d->lastOk)
        planRetry(d);
}

// The complete entries at the start of a damaged object: the longest prefix that ends after a
// whole top-level value and reads as an object once closed (a file cut short keeps every entry
// before the cut).
QJsonObject readableStart(const QByteArray &bytes)
{
    std::vector<qsizetype> ends; // where a prefix may be closed
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes.at(i);
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '{' || c == '[')
            ++depth;
        else if (c == '}' || c == ']')
            --depth;
        else if (c == ',' && depth == 1)
            ends.push_back(i);
        if (depth == 0 && c == '}') {
            ends.push_back(i); // the object ends here; what follows is the damage
            break;
        }
        if (depth <= 0 && c != ' ' && c != '\n' && c != '\r' && c != '\t')
            break; // not an object at all
    }
    if (ends.empty() || ends.back() != bytes.size())
        ends.push_back(bytes.size());
    for (auto it = ends.crbegin(); it != ends.crend(); ++it) {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(bytes.left(*it) + '}', &error);
        if (error.error == QJsonParseError::NoError && document.isObject())
            return document.object();
    }
    return {};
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
    QFile file(_file.path());
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray bytes = file.readAll();
    file.close();
    if (bytes.trimmed().isEmpty())
        return;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    const bool whole = error.error == QJsonParseError::NoError && document.isObject();
    const QJsonObject object = whole ? document.object() : readableStart(bytes);
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.value().isString())
            _values.insert(it.key(), it.value().toString());
    }
    if (whole)
        return;
    // The damaged file stays as it was, beside the one the kept entries are written to.
    const QString aside = _file.path() + QStringLiteral(".bad-") + QString::number(Clock::current().nowMs());
    const bool setAside = std::rename(QFile::encodeName(_file.path()).constData(), QFile::encodeName(aside).constData())
                          == 0;
    if (setAside)
        syncFolderOf(aside);
    const QString name = QFileInfo(_file.path()).fileName();
    const QString why = error.error != QJsonParseError::NoError ? error.errorString() : QStringLiteral("not an object");
    zlog(QStringLiteral("device file"),
         setAside ? QStringLiteral("%1 did not parse (%2); set aside as %3, %4 entries kept")
                        .arg(name, why, QFileInfo(aside).fileName())
                        .arg(_values.size())
                  : QStringLiteral("%1 did not parse (%2) and could not be set aside; %3 entries kept")
                        .arg(name, why)
                        .arg(_values.size()));
    if (setAside && !_values.isEmpty())
        detach(_flush(), "device file");
}

QCoro::Task<> PrivateFileStore::_flush()
{
    QJsonObject object;
    for (auto it = _values.cbegin(); it != _values.cend(); ++it)
        object.insert(it.key(), it.value());
    const QString text = object.isEmpty() ? QString()
                                          : QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    auto written = _file.write(text);
    co_await written; // a refused write is tried again by the file itself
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

QCoro::Task<QString> PrivateFileStore::writeChecked(QString key, QString value)
{
    // The file's handle, not the store: the store may be gone when the write hands back.
    const PrivateTextFile file = _file;
    auto written = write(std::move(key), std::move(value));
    co_await written;
    co_return file.onDisk() ? QString() : QStringLiteral("refused");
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
