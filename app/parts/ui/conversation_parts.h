#pragma once

// What other features add to a conversation, handed to the screen by the object that builds it
// (the home, which has it from the app root). Each feature appends its own entries to these lists
// and never replaces another's; a list left empty leaves its place plain. The single ports (the
// composer's voice, the voice chat, calls, rooms) each belong to one feature; left empty, their
// place does the least. Tests build the parts they need.
//
//   ConversationParts parts;
//   parts.headerActions.push_back(&callAction); // the feature keeps the part alive
//   auto *screen = new ChatScreen(state, chatId, false, parts);

#include <QList>

#include <optional>

class QMenu;
class QWidget;

namespace doz {

class AppState;
class ComposerVoice;
class PinBarPlans;
class PinVoiceLabels;
class PlanPanelHost;
class RoomCallsView;
class RowPart;
struct BotInfo;
struct PersonInfo;
enum class PanelForm;

// A button a feature adds to the conversation's top bar, before the chat menu. It shows while
// the chat's own bar does (not while selecting or finding).
class HeaderAction {
public:
    virtual ~HeaderAction() = default;
    // The button for the chat, a child of parent; none where the feature offers nothing here.
    virtual QWidget *button(AppState &state, qint64 chatId, QWidget *parent) const = 0;
};

// Rows a feature adds to the chat menu, asked each time the menu opens, after the menu's own.
class ChatMenuEntry {
public:
    virtual ~ChatMenuEntry() = default;
    // Adds the rows (addHeaderMenuRow) and binds what choosing them does.
    virtual void addTo(QMenu &menu, AppState &state, qint64 chatId) const = 0;
};

// What a bar over the conversation may ask of the screen that shows it.
class ConversationBarHost {
public:
    virtual ~ConversationBarHost() = default;
    // Shows a message: jumps to it in this chat, else asks for its chat.
    virtual void showMessage(qint64 chatId, qint64 messageId) = 0;
};

// A bar a feature shows over the conversation, above the pins (what plays now, a room to join, …).
class ConversationBar {
public:
    virtual ~ConversationBar() = default;
    // The bar for the chat; none for no bar. The screen owns it; the host lives as long.
    virtual QWidget *bar(AppState &state, qint64 chatId, ConversationBarHost &host) const = 0;
};

// The info page of the chat's partner (a group's info, a person's profile, a bot's page): the
// first part that makes one shows, else the conversation's own.
class InfoPagePart {
public:
    virtual ~InfoPagePart() = default;
    virtual QWidget *infoPage(AppState &state, qint64 chatId, const BotInfo &partner, bool inPanel) const = 0;
};

// The plan panel of a bot chat: the first part that makes one shows, else the plain plan panel.
class PlanPanelPart {
public:
    virtual ~PlanPanelPart() = default;
    virtual QWidget *planPanel(AppState &state, qint64 chatId, PanelForm form, PlanPanelHost &host) const = 0;
};

// The voice chat with the assistant as the header offers it: its button, menu row and the line
// under the title while it runs.
class VoiceChatPart {
public:
    virtual ~VoiceChatPart() = default;
    virtual bool canVoiceChat(AppState &state, qint64 chatId) const = 0;
    virtual void startVoiceChat(AppState &state, qint64 chatId) const = 0;
    // The chat of the voice chat that runs; none when none runs.
    virtual std::optional<qint64> voiceChatChat(AppState &state) const = 0;
};

// One-to-one calls: the header's call button of a person chat.
class CallPart {
public:
    virtual ~CallPart() = default;
    virtual void placeCall(QWidget *context, AppState &state, const BotInfo &partner,
                           const std::optional<PersonInfo> &person) const = 0;
};

// Group call rooms: which groups have a live room (the chat list marks them too), and starting or
// joining one from a group's header.
class RoomPart {
public:
    virtual ~RoomPart() = default;
    // The account's rooms; none while it has no room controller.
    virtual RoomCallsView *rooms(AppState &state) const = 0;
    virtual void startOrJoin(AppState &state, qint64 chatId) const = 0;
};

struct ConversationParts {
    // The painted parts of message rows (a voice message's player, a plan's card, …), asked in order.
    QList<const RowPart *> rows;
    QList<const HeaderAction *> headerActions;
    QList<const ChatMenuEntry *> menuEntries;
    // Bars over the conversation, top to bottom.
    QList<const ConversationBar *> bars;
    QList<const InfoPagePart *> infoPages;
    QList<const PlanPanelPart *> planPanels;

    // The composer's recording session and voice queue (none: nothing records).
    ComposerVoice *voice = nullptr;
    const VoiceChatPart *voiceChat = nullptr;
    const CallPart *calls = nullptr;
    const RoomPart *rooms = nullptr;
    // The pins' voice labels (none: no voice labels) and plan row (none: the plan state's own).
    const PinVoiceLabels *pinLabels = nullptr;
    const PinBarPlans *pinPlans = nullptr;

    // No feature's parts: plain rows and bars.
    static const ConversationParts &none();
};

} // namespace doz
