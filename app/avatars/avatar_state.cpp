// The state's avatar operations: the preset catalogue refresh and new avatar keys.

#include "state/state.h"

#include "avatars/avatar_book.h"
#include "avatars/avatar_catalog.h"

namespace doz {

QCoro::Task<> AppState::refreshAvatarCatalog(bool ifStale)
{
    auto refresh = AvatarCatalogBook::instance().refresh(api, _localStore, ifStale);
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
