#pragma once

// The screen on which the user manages the bots they own: the list with each bot's avatar, name,
// username and id chips and its actions (rename, new token, delete, inline or in a menu as the
// width allows), a context menu per row, creating a bot (its token shown once), and a notice line
// for what happened. Opened from the account menu through showPanel.
//
//   auto shown = showPanel(this, [&](bool inPanel) { return new MyBotsScreen(state, inPanel); });

#include "engine/clock.h"
#include "models/chat_summary.h"

#include <QFont>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace doz {

class AppState;
class BotIconView;
class BotRow;
class DozButton;
class MenuGuard;
class Motion;
enum class ToastKind;

// How every row lays out at one list width.
struct BotFit {
    bool actionsInMenu = false;
    bool avatarShown = true;
    bool chipsStacked = false;
    bool operator==(const BotFit &) const = default;

    // The text scale turns 10 px into more than 11.5 px.
    static bool largeText(double textScale) { return 10 * textScale > 11.5; }
    // The width a chip's text needs: its own, or that of "Đã sao chép" when wider.
    static double chipText(const QString &text, const QFont &chipFont);
    static double _chip(const QString &text, const QFont &chipFont) { return chipText(text, chipFont) + 34; }
    static BotFit of(double width, const QList<BotInfo> &bots, double textScale, const QFont &chipFont);
};

class MyBotsScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxBodyWidth = 720;
    static constexpr qint64 kNoticeMs = 2600;
    static constexpr qint64 kNoticeMotionMs = 260;

    MyBotsScreen(AppState &state, bool inPanel, QWidget *parent = nullptr);
    ~MyBotsScreen() override;

    AppState &state() const { return _state; }
    bool inPanel() const { return _inPanel; }
    MenuGuard *guard() const { return _guard; }
    const std::optional<QList<BotInfo>> &bots() const { return _bots; }
    const std::optional<QString> &loadError() const { return _loadError; }
    const std::optional<QString> &notice() const { return _notice; }
    BotFit fit() const { return _fit; }
    BotRow *row(qint64 botId) const { return _rows.value(botId); }

    QCoro::Task<> _load();
    void _say(const QString &text, ToastKind kind);
    void _openChat(const BotInfo &bot);
    QCoro::Task<> _create();
    QCoro::Task<> _showToken(BotInfo bot, QString token);
    QCoro::Task<> _rename(BotInfo bot);
    QCoro::Task<> _rotate(BotInfo bot);
    QCoro::Task<> _delete(BotInfo bot);
    void _avatar(const BotInfo &bot);
    // Runs the action unless a menu of the screen is open; then the menus only close.
    void _unlessMenu(const std::function<void()> &action);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void _rebuild();
    void _placeCreate();
    void _showNotice(bool shown);
    void _placeNotice();
    void _keepFocusOn(qint64 botId);
    std::optional<qint64> _ownerId() const;

    AppState &_state;
    const bool _inPanel;
    MenuGuard *_guard;
    std::optional<QList<BotInfo>> _bots;
    std::optional<QString> _loadError;
    std::optional<QString> _notice;
    Timer _noticeTimer;
    QWidget *_noticeBar;
    QLabel *_noticeText;
    BotIconView *_noticeIcon;
    Motion *_noticeMotion;
    QScrollArea *_scroll;
    QWidget *_body;
    QVBoxLayout *_bodyColumn;
    QLabel *_message;
    QWidget *_spinner;
    QWidget *_list;
    QVBoxLayout *_listColumn;
    QHash<qint64, BotRow *> _rows;
    DozButton *_createButton;
    BotFit _fit;
    QFont _chipFont;
};

} // namespace doz
