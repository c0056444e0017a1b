#pragma once

// One bot of the my-bots list: a tap opens its chat, a right click opens its menu at the pointer,
// a long press (also Shift+F10 and the Menu key) at its usual place; the avatar opens the avatar
// editor; the actions sit inline or in a menu; the username and id chips copy and show it for
// 1600 ms (copying the other chip moves the mark).

#include "bots/ui/my_bots_screen.h"

#include <QWidget>

namespace doz {

class CopyChipView;
class MenuController;
class MenuGuard;

class BotRow : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kCopiedMs = 1600;
    static constexpr qint64 kLongPressMs = 500;
    enum class Copied { none, username, id };

    BotRow(MyBotsScreen *screen, BotInfo bot, BotFit fit, QWidget *parent = nullptr);
    ~BotRow() override;

    const BotInfo &bot() const { return _bot; }
    // Newer details or another fit: the row lays out again and keeps its state.
    void update(const BotInfo &bot, BotFit fit);
    Copied copied() const { return _copied; }
    MenuController *menu() const { return _menu; }
    MenuController *actionsMenu() const { return _actionsMenu; }

    // Opens the context menu (at a point of the row when given) and puts the focus on its first item.
    void _openMenu(std::optional<QPoint> at = std::nullopt);
    QCoro::Task<> _copy(Copied kind, QString text, QString announcement);
    void _copyUsername();
    void _copyId();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void _build();
    void _fillActions();
    void _applyChips();

    QPointer<MyBotsScreen> _screen;
    QPointer<MenuGuard> _guard;
    BotInfo _bot;
    BotFit _fit;
    MenuController *_menu = nullptr;
    MenuController *_actionsMenu = nullptr;
    QWidget *_content = nullptr;
    CopyChipView *_usernameChip = nullptr;
    CopyChipView *_idChip = nullptr;
    Copied _copied = Copied::none;
    Timer _copiedTimer;
    Timer _longPress;
    bool _longPressed = false;
    bool _pressed = false;
    bool _hovered = false;
    QPoint _pressAt;
};

} // namespace doz
