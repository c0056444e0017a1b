#pragma once

// The new-message screen: people found on the server by name or "@" username (300 ms after the
// last key), the account's contacts, and the entries for a new group, the own QR code and a
// copyable invitation link. In call mode the same screen picks whom to call: no "Thêm" section,
// and a pick returns the person instead of opening a chat.
//
// Keys: "new-message-back", "new-message-title", "new-message-search", "new-message-list",
// "new-results-title", "new-results-ring", "new-results-note", "new-person-<id>", "new-more-title",
// "new-group", "new-my-qr", "new-invite", "new-invite-link", "new-contacts-title",
// "new-contact-<id>", "new-contacts-failed".

#include "engine/clock.h"
#include "models/chat_summary.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <variant>

#include <qcoro/qcorotask.h>

class QVBoxLayout;

namespace doz {

class AppState;
class AppTextField;
class GroupCreatePart;
class VisibleListView;

struct NewMessagePerson {
    PersonInfo person;
};
struct NewMessageGroup {};
using NewMessagePick = std::variant<NewMessagePerson, NewMessageGroup>;

// Shows the screen; once it closed, opens the picked person's chat (storing the person first when
// the book does not know them) or the new-group form (none: no form).
QCoro::Task<> openNewMessage(QWidget *context, AppState &state, const GroupCreatePart *groupCreate = nullptr);
// Shows the screen in call mode; the picked person, none when it closed without a pick.
QCoro::Task<std::optional<PersonInfo>> pickPersonToCall(QWidget *context, AppState &state);

class NewMessageScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kDebounceMs = 300;
    static constexpr int kMinQuery = 2;

    NewMessageScreen(AppState &state, bool inPanel, bool callMode, QWidget *parent = nullptr);
    ~NewMessageScreen() override;

    // Every change of the search text.
    void _onQuery(const QString &text);
    // The search for that trimmed text; its answer counts only while the field still holds it.
    QCoro::Task<> _ask(QString text);
    // The search field's text, trimmed.
    QString _current() const;
    // Tells the pick (picked), then closes the panel.
    void _pick(const NewMessagePick &pick);

    bool searching() const { return _searching; }
    const QList<PersonInfo> &results() const { return _results; }
    const std::optional<QList<PersonInfo>> &contacts() const { return _contacts; }
    // Rebuilds of the list so far.
    int builds() const { return _builds; }
    // The list of painted rows, found by key.
    VisibleListView *list() const { return _list; }

    // The query length rule: the text trimmed, its first "@" removed, trimmed again.
    static int queryLength(const QString &text);

signals:
    // A person or the new-group entry was chosen; the screen closes right after.
    void picked(const NewMessagePick &pick);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QCoro::Task<> loadContacts();
    void rebuild();
    void copyInvite();
    void openMyQr();
    void updateBackGlyph();

    AppState &_state;
    bool _inPanel;
    bool _callMode;
    Timer _debounce;
    QList<PersonInfo> _results;
    bool _searching = false;
    std::optional<QString> _error;
    std::optional<QList<PersonInfo>> _contacts;
    bool _contactsFailed = false;
    bool _closed = false;
    bool _watchingRoute = false;
    int _builds = 0;

    QWidget *_back;
    AppTextField *_search;
    VisibleListView *_list;
};

} // namespace doz
