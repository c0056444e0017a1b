// The state's avatar operations: the preset catalogue refresh and new avatar keys.

#include "state/state.h"

#include "avatars/avatar_book.h"
#include "avatars/avatar_catalog.h"
#include "keyring/private_file.h"

namespace doz {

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

} // namespace doz
