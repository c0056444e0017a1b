#pragma once

// What other features add to the home, handed to it by the app root with the state: bars over the
// chat list, account menu entries, settings sections, the calls tab, the new-group form, and the
// conversation's parts for the chats it opens. Each feature appends its own entries and never
// replaces another's; a list left empty leaves its place plain. Tests build the parts they need.
//
//   HomeParts parts;
//   parts.settings.push_back(&voiceSettings); // the feature keeps the part alive
//   auto *home = new HomeScreen(state, parts);

#include "parts/ui/conversation_parts.h"

#include <QList>

#include <functional>
#include <optional>

class QMenu;
class QWidget;

namespace doz {

class AppState;
struct BotInfo;
class ChatListFeatures;
class GroupCreatePart;
class HomeFeatures;
class RailFolders;

// What a bar over the chat list may ask of the list that shows it.
class ListBarHost {
public:
    virtual ~ListBarHost() = default;
    virtual void openChatOf(qint64 chatId) = 0;
};

// A bar a feature shows over a chat section's list, above the search field (what plays now, …).
class ListBar {
public:
    virtual ~ListBar() = default;
    // The bar; none for no bar. The section owns it; the host lives as long.
    virtual QWidget *bar(AppState &state, ListBarHost &host) const = 0;
};

// Rows a feature adds to the account menu, after the menu's own entries and before signing out.
class AccountMenuEntry {
public:
    virtual ~AccountMenuEntry() = default;
    // Adds the feature's actions (their object names are their keys) and binds what they do;
    // context is the menu's button, for the panels they open.
    virtual void addTo(QMenu &menu, AppState &state, QWidget *context) const = 0;
};

// One section of the settings, shown in the order the features added them.
class SettingsSection {
public:
    virtual ~SettingsSection() = default;
    virtual QWidget *section(AppState &state, QWidget *parent) const = 0;
};

// What the calls tab asks of the section that shows it.
class CallsTabHost {
public:
    virtual ~CallsTabHost() = default;
    // The section's app bar with the given actions; the caller takes it.
    virtual QWidget *appBar(QList<QWidget *> actions) = 0;
    // Opens a chat.
    virtual void open(const BotInfo &chat) = 0;
    // The wide layout shows a chosen person's card in its pane (showPeer); the narrow one has none.
    virtual bool peerPane() const = 0;
    virtual void showPeer(const BotInfo &person) = 0;
};

// The one-to-one calls feature's face in the home: the calls tab and the wide pane's card of a
// person chosen in it.
class CallsTabPart {
public:
    virtual ~CallsTabPart() = default;
    // selectedPeer is the person whose card the wide pane shows.
    virtual QWidget *callsTab(AppState &state, CallsTabHost &host, std::optional<qint64> selectedPeer) const = 0;
    // The wide pane shows another person (or none): the tab made by callsTab marks them.
    virtual void selectPeer(QWidget *tab, std::optional<qint64> selectedPeer) const
    {
        (void)tab;
        (void)selectedPeer;
    }
    // The card (none: the pane stays empty); onMessage opens their chat.
    virtual QWidget *peerCard(AppState &state, qint64 personId, std::function<void()> onMessage) const = 0;
};

struct HomeParts {
    ConversationParts conversation;
    QList<const ListBar *> listBars;
    QList<const AccountMenuEntry *> accountMenu;
    // Without sections there is no settings screen, and no entry offers one.
    QList<const SettingsSection *> settings;
    // None: the note that calls are coming.
    const CallsTabPart *calls = nullptr;
    // None: no entry offers a new group.
    const GroupCreatePart *groupCreate = nullptr;

    // The home's own ports, which tests replace: the notification question and quick sign-in,
    // the folder editor, chat picker and group preview, and the rail's folders (none: the
    // state's own).
    HomeFeatures *questions = nullptr;
    ChatListFeatures *chatList = nullptr;
    RailFolders *railFolders = nullptr;

    // No feature's parts.
    static const HomeParts &none();
};

} // namespace doz
