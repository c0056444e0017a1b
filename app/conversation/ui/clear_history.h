#pragma once

// Clearing a chat's whole history with the user's confirmation: a person chat asks whether to
// clear for both sides, the Saved chat and bot or group chats say what goes. A clearing that
// succeeds shows nothing; every other ending is one warning toast.

#include <qcoro/qcorotask.h>

#include <QString>

class QAction;
class QMenu;
class QWidget;

namespace doz {

class AppState;

QCoro::Task<> confirmAndClear(QWidget *context, AppState &state, qint64 chatId);
QCoro::Task<> _clear(QWidget *context, AppState &state, qint64 chatId, bool forBoth = true);

// The menu entry "Xoá lịch sử chat" (value "clear") in the danger colour, keyed key.
QAction *clearHistoryItem(QMenu *menu, const QString &key, bool padded = true);

} // namespace doz
