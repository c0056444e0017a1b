#pragma once

// What the state learns when the user changes an own bot: a renamed bot's chat shows its new name,
// a deleted bot's chat goes everywhere.

#include <QtGlobal>

namespace doz {

class AppState;
struct BotInfo;

// The chat's record keeps what it knew of the bot (commands, description) and takes the new name
// and picture; listeners are told.
void botRenamed(AppState &state, const BotInfo &bot);
// The bot's chat row, window, unread count and book entry go; listeners are told.
void botDeleted(AppState &state, qint64 botId);

} // namespace doz
