#pragma once

// Stand-ins the conversation screen uses until their own parts land: the draft the state holds for
// a chat, whether a history clearing runs and the forward flow. Each is used from one place of the
// screen, so that the real part replaces it there.

#include "models/chat_summary.h"

#include <QList>
#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

class QWidget;

namespace doz {

class AppState;
struct ChatMessage;

namespace chat_seams {

// The draft the state holds for the chat: the one the device still owes the server, else the
// server's; "" when none.
QString draftFor(const AppState &state, qint64 chatId);

// A history clearing of the chat has been accepted and is being applied.
bool clearRunning(const AppState &state, qint64 chatId);

// The forward flow (forward/ui/forwarding.h): picks a target, confirms, forwards the messages and
// runs done after a confirmed forward. Tests may put a stand-in here.
extern std::function<QCoro::Task<>(QWidget *context, AppState &state, QList<ChatMessage> messages,
                                   std::function<void()> done)>
    forwardMessages;

} // namespace chat_seams

} // namespace doz
