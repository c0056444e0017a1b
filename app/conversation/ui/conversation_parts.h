#pragma once

// What other features add to a conversation, handed to the screen by the object that builds it
// (the home, which has it from the app root). Each feature appends its own entries to these lists
// and never replaces another's; a list left empty leaves its place plain. Tests build the parts
// they need.
//
//   ConversationParts parts;
//   parts.rows.push_back(&voiceRows); // the feature keeps the part alive
//   auto *screen = new ChatScreen(state, chatId, false, parts);

#include <QList>

namespace doz {

class RowPart;

struct ConversationParts {
    // The painted parts of message rows (a voice message's player, a plan's card, …), asked in order.
    QList<const RowPart *> rows;

    // No feature's parts: plain rows and bars.
    static const ConversationParts &none();
};

} // namespace doz
