#pragma once

// What the home shell shows for one section, and the one place that makes it: the chat sections get
// their chat list (ChatListSection); the calls section its own (CallsSection).

#include "home/home_tabs.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace doz {

class AppState;
class MenuGuard;
class SearchFocusLink;
struct HomeParts;
struct BotInfo;

class SectionPage : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

    // The section's face was pressed again: the list goes to its top, or to the next folder with
    // unread chats. Nothing for a section without a list.
    virtual void toTopOrNext() {}
    // Puts the keyboard focus in the section's search field, when it has one.
    virtual void focusSearch() {}
    // The chat the wide pane shows (none narrow: the lists show no selection there).
    virtual void setSelectedChat(std::optional<qint64> chatId) { (void)chatId; }
    // The shell switched between its wide and narrow layouts.
    virtual void setWide(bool wide) { (void)wide; }

signals:
    // A chat of the section was chosen.
    void openChat(const BotInfo &chat);
    // The calls section chose a person for its card in the wide pane.
    void peerChosen(const BotInfo &person);
};

struct SectionPageArgs {
    AppState &state;
    HomeTab tab;
    MenuGuard *guard = nullptr;
    bool wide = false;
    std::optional<qint64> selected; // wide only
    // The shell's link to the section's search field (chat sections hold its focus action).
    std::shared_ptr<SearchFocusLink> searchLink;
    // What the features add to the home (none: no feature's parts); outlives the page.
    const HomeParts *parts = nullptr;
};

// The page of one section.
SectionPage *makeSectionPage(const SectionPageArgs &args);

} // namespace doz
