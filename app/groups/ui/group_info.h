#pragma once

// A group's page: its picture, name and members with their roles, and its sharing settings. The
// owner and admins add members, change roles, remove members, make the group public or private,
// set its public name and replace its invite link; the owner changes the picture and deletes the
// group; everyone else may leave it. Each member's menu ("member-menu-<username>") also reports or
// blocks that member. Members are painted rows of one list, so groups of thousands open at once.
//
// Keys: "group-info-title", "group-info-retry", "group-avatar-edit", "group-avatar",
// "group-add-member", "member-<username>", "group-public", "group-name-row", "group-link-row",
// "group-invite-row", "group-invite-copy", "group-invite-rotate", "group-id-row", "group-id-copy",
// "group-leave", "group-delete"; member menu entries "make-leader-<u>", "make-admin-<u>",
// "make-member-<u>", "remove-<u>", "report-<u>", "block-<u>".

#include "models/chat_summary.h"

#include <QHash>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

class QLabel;
class QVBoxLayout;

namespace doz {

class AppState;
class MenuController;
class MenuGuard;
class VisibleListView;

// The label of a role: "Chủ nhóm", "Quản trị viên", "Trưởng nhóm", else "Thành viên".
QString groupRoleLabel(const QString &role);

class GroupInfoScreen : public QWidget {
    Q_OBJECT
public:
    GroupInfoScreen(AppState &state, qint64 chatId, bool inPanel, QWidget *parent = nullptr);
    ~GroupInfoScreen() override;

    std::optional<BotInfo> group() const;
    bool manages() const;
    bool busy() const { return _busy; }
    bool loading() const { return _loading; }
    int openDialogs() const { return _openDialogs; }
    VisibleListView *memberList() const { return _members; }
    // The member's menu, made on first use.
    MenuController *memberMenu(qint64 accountId);
    void toggleMemberMenu(const Member &member, QRect anchor);
    // The subtitle of a member's row.
    QString memberSubtitle(const Member &member) const;

    // Runs one change: busy while it runs, its refusal as a toast, the page closed after success
    // when asked (leaving, deleting).
    QCoro::Task<> _do(std::function<QCoro::Task<>()> action, bool closeAfter = false);
    // Counts a dialog or confirmation of this page while it is open.
    QCoro::Task<QVariant> _dialog(QCoro::Task<QVariant> shown);
    // The callback, run only while no member menu is open.
    std::function<void()> _unlessMenu(std::function<void()> callback);
    void _loadGroup();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    class MemberRows;
    static QCoro::Task<> _nameDialog(QPointer<GroupInfoScreen> self);
    QCoro::Task<> _fetch(QPointer<GroupInfoScreen> self);
    void _gone();
    void _rebuild();
    void _fillMenu(MenuController *menu, const Member &member);
    QWidget *_picture(const BotInfo &g, QWidget *parent);
    QWidget *_sharing(const BotInfo &g, QWidget *parent);
    void _copy(const QString &text, const QString &notice);
    void _switchPublic(bool on);
    void _editName();
    void _add();
    void _rotate();
    void _leaveOrDelete();
    void _closeSelf();

    AppState &_state;
    const qint64 _chatId;
    std::optional<BotInfo> _snapshot; // the book's entry as last shown
    bool _busy = false;
    bool _loading = false;
    std::optional<QString> _loadError;
    int _openDialogs = 0;
    bool _closing = false;
    MenuGuard *_guard;
    QHash<qint64, MenuController *> _menus;
    QList<QPointer<QWidget>> _dialogs;

    QWidget *_top;
    QVBoxLayout *_topColumn;
    VisibleListView *_members;
    QWidget *_bottom;
    QVBoxLayout *_bottomColumn;
};

} // namespace doz
