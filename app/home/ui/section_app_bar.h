#pragma once

// The chrome every home section shares: the app bar (the account button, the section's title and
// the "reconnecting" pill, then the section's actions), the account menu behind the account button,
// and the bar under a chat list that offers a newer release of the client.
//
// Keys: "section-title", "connecting", "connecting-dot", "account-menu", "account-menu-name",
// "account-menu-username", and the menu's entries "menu-saved", "menu-new-group", "menu-folders",
// "menu-mybots", "menu-settings", "menu-signout"; the update bar "update-app" with
// "update-app-label".

#include "models/self_update.h"
#include "parts/ui/home_parts.h"

#include <QAbstractButton>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

class QLabel;

namespace doz {

class AppState;
class MenuController;
class MenuGuard;
struct BotInfo;

// The app bar of a section. The pill follows the state's reconnecting flag by itself; nothing else
// of the section is rebuilt for it.
class SectionAppBar : public QWidget {
    Q_OBJECT
public:
    SectionAppBar(QWidget *leading, QList<QWidget *> actions, AppState &state, const QString &title,
                  QWidget *parent = nullptr);

    void setTitle(const QString &title);
    QLabel *title() const { return _title; }
    QWidget *pill() const { return _pill; }

private:
    void followReconnecting();
    void fitPill();

    AppState &_state;
    QLabel *_title;
    QWidget *_pill;
    QLabel *_pillText;
};

SectionAppBar *sectionAppBar(QWidget *leading, QList<QWidget *> actions, AppState &state, const QString &title);

// The account button and its menu. The controller is the caller's (each chat list keeps one);
// OwnAccountMenu below keeps its own.
class AccountMenu : public QAbstractButton {
    Q_OBJECT
public:
    // parts: the home's parts, for the features' entries (kept alive by the home).
    AccountMenu(AppState &state, MenuController *controller, MenuGuard *guard,
                const HomeParts &parts = HomeParts::none(), QWidget *parent = nullptr);

    MenuController *controller() const { return _controller; }
    // The menu's entries again from the state (the menu is filled each time it opens).
    void fill();
    QSize sizeHint() const override;

signals:
    // A chat was chosen from the menu (Saved Messages, a group just made).
    void openChat(const BotInfo &chat);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QCoro::Task<> signOut();
    void followAccount();

    AppState &_state;
    const HomeParts &_parts;
    QPointer<MenuController> _controller;
    QPointer<MenuGuard> _guard;
    QWidget *_avatar = nullptr;
    qint64 _shownId = -1;
    QString _shownAvatar;
};

// The account button with a menu controller of its own, watched by the guard while it lives.
class OwnAccountMenu : public AccountMenu {
    Q_OBJECT
public:
    OwnAccountMenu(AppState &state, MenuGuard *guard, const HomeParts &parts = HomeParts::none(),
                   QWidget *parent = nullptr);
    ~OwnAccountMenu() override;

private:
    QPointer<MenuGuard> _ownGuard;
    MenuController *_own;
};

// The bar that offers a newer release. All it shows comes from the self-update state the chat
// list hands it on each rebuild; it keeps only whether its own start is under way.
class UpdateBar : public QAbstractButton {
    Q_OBJECT
public:
    // A tap runs the state's update (none: nothing to run).
    UpdateBar(MenuGuard *guard, AppState *state, QWidget *parent = nullptr);

    // The updater's state as the chat list reads it.
    void setUpdate(const SelfUpdate &update);

    bool downloading() const { return _info.progress.has_value(); }
    bool busy() const { return _starting || _info.installing; }
    bool inactive() const { return busy() || downloading(); }
    bool starting() const { return _starting; }
    QString _label() const;
    // The tap: starts the update unless something is under way or a menu is open.
    void _update();

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QCoro::Task<> run();
    void refresh();

    QPointer<MenuGuard> _guard;
    QPointer<AppState> _state;
    SelfUpdate _info;
    bool _starting = false;
    QLabel *_text;
};

} // namespace doz
