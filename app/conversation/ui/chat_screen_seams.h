#pragma once

// Stand-ins the conversation screen uses until their own parts land: the plain text field that
// sends (in place of the composer dock), the draft the state holds for a chat, whether a history
// clearing runs, and the command suggestions of the composer. Each is used from one place in
// chat_screen.cpp, so that the real part replaces it there.

#include "models/chat_summary.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace doz {

class AppState;
struct ChatMessage;

namespace chat_seams {

// The draft the state holds for the chat: the one the device still owes the server, else the
// server's; "" when none.
QString draftFor(const AppState &state, qint64 chatId);

// A history clearing of the chat has been accepted and is being applied.
bool clearRunning(const AppState &state, qint64 chatId);

// The commands of the partner that the composer's text asks for: a lone "/word" at the start.
QStringList suggestionsFor(const QString &text, const std::optional<BotInfo> &partner);

} // namespace chat_seams

} // namespace doz
