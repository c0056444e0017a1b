#pragma once

// Temporary: what the sign-in screen and the safety dialogs read and call on the state object,
// until the session and remembered-account work is merged. Removed then; the callers use the
// state object directly.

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
inline std::function<QCoro::Task<>(QString, QString)> &signIn()
{
    static std::function<QCoro::Task<>(QString, QString)> fn;
    return fn;
}
inline std::function<QCoro::Task<>(QString, QString, QString, bool)> &signUp()
{
    static std::function<QCoro::Task<>(QString, QString, QString, bool)> fn;
    return fn;
}
inline std::function<QCoro::Task<>(QString)> &deleteAccount()
{
    static std::function<QCoro::Task<>(QString)> fn;
    return fn;
}

} // namespace pending

inline const QList<RememberedAccount> &rememberedOf(AppState &) { return pending::remembered(); }
inline bool sessionEndedOf(AppState &) { return pending::sessionEnded(); }
inline QCoro::Task<> signInOf(AppState &, QString username, QString password)
{
    auto task = pending::signIn()(std::move(username), std::move(password));
    co_await task;
}
inline QCoro::Task<> signUpOf(AppState &, QString username, QString password, QString name, bool agreed)
{
    auto task = pending::signUp()(std::move(username), std::move(password), std::move(name), agreed);
    co_await task;
}
inline QCoro::Task<> forgetRememberedOf(AppState &state, qint64 userId)
{
    pending::remembered().removeIf([&](const RememberedAccount &card) { return card.userId == userId; });
    auto task = state.forgetRemembered(userId);
    co_await task;
    state.notifyListeners();
}
inline QCoro::Task<> deleteAccountOf(AppState &, QString password)
{
    auto task = pending::deleteAccount()(std::move(password));
    co_await task;
}

} // namespace doz
