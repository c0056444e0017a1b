#pragma once

// Deleting messages with the user's confirmation, in words that fit the chat: a person chat asks
// whether to delete for both sides or only here; a bot, group or Saved chat explains what goes.
// Every ending is one toast (or nothing once the context has gone).

#include "models/chat_message.h"
#include "state/delete_outcome.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

class QWidget;

namespace doz {

class AppState;
template<typename T>
class ValueNotifier;

// busy is true while the deletion runs. Completes with true after a deletion that succeeded while
// context was still there.
QCoro::Task<bool> confirmAndDelete(QWidget *context, AppState &state, qint64 chatId, QList<ChatMessage> messages,
                                   ValueNotifier<bool> *busy = nullptr);

// True: for both sides; false: only for me; none: cancelled. action: the confirm label ("Xoá").
QCoro::Task<std::optional<bool>> confirmPersonDelete(QWidget *context, QString name, QString title,
                                                     std::optional<QString> action = std::nullopt);

// The explanation of a deletion outside person chats.
QString _body(const AppState &state, qint64 chatId, const QList<ChatMessage> &messages);

// The toast of an outcome; a clearing that succeeded shows none.
void deleteOutcomeToast(QWidget *context, const DeleteOutcome &outcome, bool clearing);

} // namespace doz
