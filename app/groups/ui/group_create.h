#pragma once

// The form for a new group: a name of at most 64 characters ("group-title"), the people and bots
// to add (a MemberPicker), and, once a bot is picked, an optional leader bot ("group-leader", first
// entry "Không có"). "Tạo" ("group-create") makes the group and hands it to the opener, which
// opens its chat. Typed input is never lost without a question: the close button
// ("group-create-close"), Escape, the mouse back button, a refused pop of its route and a touch
// swipe past half the window each ask "Bỏ thay đổi?" while the form is dirty.

#include "models/chat_summary.h"

#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

class QComboBox;
class QLabel;

namespace doz {

class AppState;
class AppTextField;
class DozButton;
class MemberPicker;
class GroupCreatePopGuard;

class GroupCreateScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTitleLimit = 64;

    GroupCreateScreen(AppState &state, bool inPanel, std::function<void(const BotInfo &)> created,
                      QWidget *parent = nullptr);
    ~GroupCreateScreen() override;

    bool _dirty() const;
    bool busy() const { return _busy; }
    bool confirming() const { return _confirming; }
    const QList<Member> &picked() const { return _picked; }
    std::optional<qint64> leader() const { return _leader; }
    MemberPicker *picker() const { return _picker; }
    AppTextField *titleField() const { return _title; }

    void _create();
    void _close();
    void _leave();

protected:
    void showEvent(QShowEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    bool event(QEvent *event) override;

private:
    friend class GroupCreatePopGuard;
    QCoro::Task<> _creating(QPointer<GroupCreateScreen> self);
    QCoro::Task<> _closing(QPointer<GroupCreateScreen> self);
    void _pickedChanged();
    void _syncLeader();
    void _sync();

    AppState &_state;
    std::function<void(const BotInfo &)> _createdCallback;
    QList<Member> _picked;
    std::optional<qint64> _leader;
    bool _busy = false;
    bool _confirming = false;
    double _dragDistance = 0;
    bool _dragging = false;

    DozButton *_closeButton = nullptr;
    DozButton *_createButton;
    AppTextField *_title;
    MemberPicker *_picker;
    QWidget *_leaderBox;
    QComboBox *_leaderChoice;
    GroupCreatePopGuard *_popGuard = nullptr;
};

} // namespace doz
