#pragma once

// The entries a message row's menu offers, in their order, for what the row allows. The row painter
// shows them and runs the one chosen.

#include "models/chat_message.h"
#include "parts/ui/bubble_menu_entry.h"
#include "models/chat_summary.h"

#include <QList>
#include <QString>

#include <optional>

namespace doz {

class AppState;

// What a row's menu is about: its messages and what the screen allows on them.
struct MenuSubject {
    AppState *state = nullptr;
    QList<ChatMessage> messages;
    std::optional<BotInfo> partner; // the chat's other side, when known
    bool select = false;            // the screen can select the row
    bool seenBy = false;            // the chat offers who has seen its messages
    bool reply = false;             // every message can be answered
    bool remove = false;            // every message can be deleted
    bool save = false;
    bool edit = false;
    bool canPin = false;
    bool pinned = false;
    std::optional<bool> remembered; // none: remembering does not apply
    // What other features add (reading aloud, …), after the file entries.
    QList<BubbleMenuEntry> fromParts;
};

// Whether the user may delete the message of the chat.
bool canDeleteMessage(const AppState &state, const std::optional<BotInfo> &partner, qint64 chatId,
                      const ChatMessage &m);

// The entries for a row, given the text its "copy" entry copies.
QList<BubbleMenuEntry> menuEntries(const MenuSubject &subject, const QString &copyText);

// "pin" ("bubble-pin") for an unpinned message; "unpin" ("bubble-unpin") for a pinned one, then,
// when remembering applies (remembered given), the checked "remember" entry ("bubble-remember").
QList<BubbleMenuEntry> pinMenuItems(bool pinned, std::optional<bool> remembered);

} // namespace doz
