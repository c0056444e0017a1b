// The state's avatar operations: the preset catalogue refresh, new avatar keys, and changing the
// picture of the account, an own bot or a group.

#include "state/state.h"

#include "api/api.h"
#include "avatars/avatar_book.h"
#include "avatars/avatar_catalog.h"
#include "keyring/private_file.h"

#include <utility>

namespace doz {

namespace {

// Whose picture a change is: the group, else the bot, else the account.
qint64 avatarTarget(const AppState &state, std::optional<qint64> botId, std::optional<qint64> groupChatId)
{
    if (groupChatId)
        return *groupChatId;
    if (botId)
        return *botId;
    return state.user() ? state.user()->id : 0;
}

} // namespace

QCoro::Task<> AppState::refreshAvatarCatalog(bool ifStale)
{
    // The catalogue is no secret: it lives in the private cache file, not in the keychain.
    LocalStore *cache = _deviceFiles ? &_deviceFiles->cache() : _localStore;
    auto refresh = AvatarCatalogBook::instance().refresh(api, cache, ifStale, _deviceFiles ? _localStore : nullptr);
    co_await refresh;
}

void AppState::_sawAvatar(qint64 id, const QString &key)
{
    AvatarBook::instance().learn(id, key);
    const std::optional<Account> &account = user();
    if (!account || account->id != id || account->avatar == key)
        return;
    setUser(account->withAvatar(key));
    notifyListeners();
}

// The answer is recorded even when the editor that asked has closed: the book and the account
// must show the server's picture everywhere else.
QCoro::Task<> AppState::choosePresetAvatar(QString presetId, std::optional<qint64> botId,
                                           std::optional<qint64> groupChatId)
{
    const SessionGuard guard = this->guard();
    auto request = api->choosePresetAvatar(std::move(presetId), botId, groupChatId);
    const QString key = co_await std::move(request);
    if (guard)
        _sawAvatar(avatarTarget(*this, botId, groupChatId), key);
}

QCoro::Task<> AppState::uploadAvatar(QByteArray png, std::optional<qint64> botId, std::optional<qint64> groupChatId)
{
    const SessionGuard guard = this->guard();
    auto request = api->uploadAvatar(std::move(png), botId, groupChatId);
    const QString key = co_await std::move(request);
    if (guard)
        _sawAvatar(avatarTarget(*this, botId, groupChatId), key);
}

QCoro::Task<> AppState::removeAvatar(std::optional<qint64> botId, std::optional<qint64> groupChatId)
{
    const SessionGuard guard = this->guard();
    auto request = api->removeAvatar(botId, groupChatId);
    co_await std::move(request);
    if (guard)
        _sawAvatar(avatarTarget(*this, botId, groupChatId), QString());
}

} // namespace doz
