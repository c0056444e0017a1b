#pragma once

// Temporary: what the sign-in screen and the safety dialogs read and call on the state object,
// until the session and remembered-account work is merged. Removed then; the callers use the
// state object directly.

#include "api.h"
#include "state.h"

#include <QList>
#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

namespace doz {

struct RememberedAccount {
    qint64 userId = 0;
    QString username;
    QString displayName;
    QString avatarKey;
    QString quickKeyId;
    double lastUsedAt = 0;
    QString title() const { return displayName.trimmed().isEmpty() ? username : displayName; }
};

namespace pending {

inline QList<RememberedAccount> &remembered()
{
    static QList<RememberedAccount> list;
    return list;
}
inline bool &sessionEnded()
{
    static bool value = false;
    return value;
}

} // namespace pending

inline const QList<RememberedAccount> &rememberedOf(AppState &) { return pending::remembered(); }
inline bool sessionEndedOf(AppState &) { return pending::sessionEnded(); }
inline QCoro::Task<> signInOf(AppState &state, QString username, QString password)
{
    auto task = state.api->login(std::move(username), std::move(password));
    Account account = co_await task;
    state.setUser(account);
    state.notifyListeners();
}
inline QCoro::Task<> signUpOf(AppState &state, QString username, QString password, QString name, bool agreed)
{
    auto task = state.api->registerAccount(std::move(username), std::move(password), std::move(name), agreed);
    Account account = co_await task;
    state.setUser(account);
    state.notifyListeners();
}
inline QCoro::Task<> forgetRememberedOf(AppState &state, qint64 userId)
{
    pending::remembered().removeIf([&](const RememberedAccount &card) { return card.userId == userId; });
    auto task = state.forgetRemembered(userId);
    co_await task;
    state.notifyListeners();
}
inline QCoro::Task<> deleteAccountOf(AppState &state, QString password)
{
    auto task = state.api->deleteAccount(std::move(password));
    co_await task;
}

} // namespace doz
