#pragma once

// What the home shell shows for one section, and the one place that makes it. The chat sections
// get a read-only list of the section's chats for now (a click opens the chat through the shell);
// the painted chat list takes its place in makeSectionPage, the calls section's view likewise.

#include "home/home_tabs.h"

#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QListWidget;

namespace doz {

class AppState;
class MenuGuard;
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
};

struct SectionPageArgs {
    AppState &state;
    HomeTab tab;
    MenuGuard *guard = nullptr;
    bool wide = false;
    std::optional<qint64> selected; // wide only
    std::function<void(const BotInfo &chat)> open;
};

// The page of one section.
SectionPage *makeSectionPage(const SectionPageArgs &args);

// The stand-in list of a chat section: its search field ("home-search-" plus the section's key)
// and one row per chat of the section in list order ("section-list-" plus the key).
class PlainSectionList : public SectionPage {
    Q_OBJECT
public:
    explicit PlainSectionList(const SectionPageArgs &args, QWidget *parent = nullptr);

    void toTopOrNext() override;
    void focusSearch() override;
    void setSelectedChat(std::optional<qint64> chatId) override;

    QListWidget *list() const { return _list; }
    QLineEdit *search() const { return _search; }
    int toTopRuns() const { return _toTopRuns; }

private:
    void refresh();

    AppState &_state;
    HomeTab _tab;
    std::function<void(const BotInfo &)> _open;
    std::optional<qint64> _selected;
    QLabel *_title;
    QLineEdit *_search;
    QListWidget *_list;
    int _toTopRuns = 0;
};

} // namespace doz
