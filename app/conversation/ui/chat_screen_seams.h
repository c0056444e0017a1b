#pragma once

// Stand-ins the conversation screen uses until their own parts land: the draft the state holds for
// a chat and whether a history clearing runs. Each is used from one place of the
// screen, so that the real part replaces it there.

#include "models/chat_summary.h"

#include <QString>

namespace doz {

class AppState;

namespace chat_seams {

// The draft the state holds for the chat: the one the device still owes the server, else the
// server's; "" when none.
QString draftFor(const AppState &state, qint64 chatId);

// A history clearing of the chat has been accepted and is being applied.
bool clearRunning(const AppState &state, qint64 chatId);

} // namespace chat_seams

} // namespace doz
