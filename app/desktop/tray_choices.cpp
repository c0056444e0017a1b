#include "desktop/tray_choices.h"

#include "base/app_paths.h"
#include "base/safe_file.h"
#include "keyring/local_store_io.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace doz {

QString trayChoicesFile()
{
    return QDir(appSupportDir()).filePath(QStringLiteral("desktop.json"));
}

FileTrayStore::FileTrayStore(QString file, EarlierReader earlier) : _file(std::move(file)), _earlier(std::move(earlier))
{
}

void FileTrayStore::_load()
{
    if (_loaded)
        return;
    _loaded = true;
    QFile file(_file);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isObject())
        return; // not JSON, or not an object: counts as empty
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.value().isString())
            _object.insert(it.key(), it.value().toString());
    }
}

QCoro::Task<std::optional<QString>> FileTrayStore::read(QString key)
{
    _load();
    const auto found = _object.constFind(key);
    if (found == _object.cend())
        co_return std::nullopt;
    co_return *found; // co_return-ok: a const iterator copies
}

QCoro::Task<> FileTrayStore::write(QString key, QString value)
{
    _load();
    _object.insert(key, value);
    auto saving = _save();
    co_await saving;
}

QCoro::Task<> FileTrayStore::_save()
{
    SerialChain::Turn turn = _saves.take();
    auto previous = turn.wait();
    co_await previous;
    // The whole object as it stands now, so a save that waited carries every change before it.
    QJsonObject object;
    for (auto it = _object.cbegin(); it != _object.cend(); ++it)
        object.insert(it.key(), it.value());
    QDir().mkpath(QFileInfo(_file).absolutePath());
    writeFileSafely(_file, QJsonDocument(object).toJson(QJsonDocument::Compact), QStringLiteral(".new"));
}

QCoro::Task<QHash<QString, QString>> FileTrayStore::takeEarlier()
{
    auto bringing = _bringOver();
    co_return co_await bringing;
}

QCoro::Task<QHash<QString, QString>> FileTrayStore::_bringOver()
{
    _load();
    if (_object.value(earlierKey) == QLatin1String("done") || !_earlier)
        co_return {};
    QHash<QString, QString> found;
    for (const QString &key : {TrayController::closeToTrayKey, TrayController::autostartKey}) {
        auto reading = _earlier(key);
        const SecureRead answer = co_await reading;
        // A keychain that could not answer leaves the takeover to a later start.
        if (!answer.problem.isEmpty())
            co_return {};
        if (answer.value && !answer.value->isEmpty())
            found.insert(key, *answer.value);
    }
    QHash<QString, QString> taken;
    for (auto it = found.cbegin(); it != found.cend(); ++it) {
        if (!_object.contains(it.key())) { // the file's own values win
            _object.insert(it.key(), it.value());
            taken.insert(it.key(), it.value());
        }
    }
    _object.insert(earlierKey, QStringLiteral("done"));
    auto saving = _save();
    co_await saving;
    co_return taken;
}

QCoro::Task<SecureRead> _earlier(QString key)
{
    auto reading = sharedLocalStore().readChecked(std::move(key));
    co_return co_await reading;
}

std::unique_ptr<TrayStore> desktopTrayStore()
{
    return std::make_unique<FileTrayStore>(trayChoicesFile(), [](QString key) { return _earlier(std::move(key)); });
}

} // namespace doz
