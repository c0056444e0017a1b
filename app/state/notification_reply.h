#pragma once

// A text typed into a chat notification's reply field: sent into the chat like any message, and
// never lost. When the chat first needs the user's consent, or the send fails, the text goes to
// the chat's draft; a failure shows on the notices and, with the window inactive, in a
// notification that carries the reply field again. A reply that finds no account signed in cannot
// be kept for anyone; a notification says so, with the text.

#include <QString>

#include <qcoro/qcorotask.h>

namespace doz {

class AppState;

// Waits for the state's start first, so a reply handed over while the app starts is sent once the
// account is back. Raises nothing.
QCoro::Task<> replyFromNotification(AppState &app, qint64 chatId, QString text);

} // namespace doz
