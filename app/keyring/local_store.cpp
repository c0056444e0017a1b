/*
 * Supplies the default answers for stores that have no keyring to wait for, and the store that
 * lives in memory. The default checked calls go through the virtual read and write and report no
 * problem, so a subclass that can fail has to override them.
 */
#include "keyring/local_store.h"

#include <QRegularExpression>

namespace doz {

LocalStore::~LocalStore() = default;

QCoro::Task<SecureRead> LocalStore::readChecked(QString key)
{
    // The await stays out of the braced initializer: GCC destroys temporaries there twice.
    auto task = read(std::move(key));
    std::optional<QString> value = co_await std::move(task);
    co_return SecureRead{std::move(value), QString()};
}

QCoro::Task<QString> LocalStore::writeChecked(QString key, QString value)
{
    auto task = write(std::move(key), std::move(value));
    co_await std::move(task);
    co_return QString();
}

QCoro::Task<bool> LocalStore::keyringAnswer()
{
    co_return true;
}

QCoro::Task<bool> LocalStore::moveOutOfKeychain()
{
    co_return true;
}

bool LocalStore::isLegacyUploadKey(const QString &key)
{
    // Anchored on both ends: "$" alone would also accept a trailing line break.
    static const QRegularExpression legacyUploadKey(
        QRegularExpression::anchoredPattern(QStringLiteral("zazazid\\.store_upload\\.[0-9a-f]{64}")));
    return legacyUploadKey.match(key).hasMatch();
}

std::optional<QString> MemoryStore::value(const QString &key) const
{
    const auto it = _values.constFind(key);
    // None means the key was never put. A cleared key is still in the hash and comes back as an
    // empty text.
    if (it == _values.cend())
        return std::nullopt;
    return *it;
}

void MemoryStore::dropLegacyUploads()
{
    for (auto it = _values.begin(); it != _values.end();) {
        if (isLegacyUploadKey(it.key()))
            it = _values.erase(it);
        else
            ++it;
    }
}

QCoro::Task<std::optional<QString>> MemoryStore::read(QString key)
{
    co_return value(key);
}

QCoro::Task<> MemoryStore::write(QString key, QString value)
{
    put(key, value);
    co_return;
}

QCoro::Task<> MemoryStore::removeLegacyUploads()
{
    dropLegacyUploads();
    co_return;
}

} // namespace doz
