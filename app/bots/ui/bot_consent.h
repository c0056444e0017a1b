#pragma once

// The consent gates before a message reaches a bot: the server must have the user's agreement to
// share messages with a bot's owner, for a bot chat or for the bots of a group. Each asks the state
// whether consent is still needed, asks the user in an in-app confirmation (Enter does not agree)
// and records the agreement; a refusal or a failed record answers false with a notice.

#include <QtGlobal>

#include <qcoro/qcorotask.h>

class QWidget;

namespace doz {

class AppState;

// A person chat passes at once; a group chat goes to groupConsentFirst.
QCoro::Task<bool> consentFirst(QWidget *context, AppState *state, qint64 chatId);
QCoro::Task<bool> groupConsentFirst(QWidget *context, AppState *state, qint64 groupChatId);

} // namespace doz
