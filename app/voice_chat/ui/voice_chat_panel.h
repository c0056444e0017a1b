#pragma once

// The open voice chat: who is on the call and for how long, what the chat does now, what the user
// said or what the assistant reads (the piece being heard highlighted), the bot's live jobs and the
// call's buttons. Full over a narrow window, docked in the side column of a wide one. Once the call
// connects, one clock callback a second repaints the clock line (and the waiting title) alone; the
// rest is rebuilt when what it shows changed.

// Qt first: moc reads this header.
#include <QObject>
#include <QWidget>

#include "base/value_notifier.h"

#include <QDateTime>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <utility>

class QMouseEvent;
class QScrollArea;

namespace doz {

class AppState;
class PacedListenableBuilder;
class TickerMode;
class VoiceChatDriver;
class VoiceMascot;
class VoicePlayer;

class VoiceChatPanel : public QWidget {
    Q_OBJECT
public:
    // The two forms' sizes.
    struct Form {
        int avatar;
        int mascot;
        int gapAboveMascot;
        int gapBelowMascot;
        int gapUnderButtons;
        int cellWidth; // at most
    };
    static const Form kFull;
    static const Form kDocked;

    VoiceChatPanel(AppState &state, VoiceChatDriver *driver, bool docked, std::function<QDateTime()> now,
                   QWidget *parent = nullptr);
    ~VoiceChatPanel() override;

    VoiceChatDriver *driver() const;
    bool docked() const { return _docked; }

    // The texts as they show now.
    QString clockText() const;
    QString titleText() const;

    // The round buttons' cell width and diameter for a row this wide holding this many cells.
    static std::pair<int, int> buttonCell(bool docked, int width, int cells);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    class Text;
    class IconButton;
    class RoundButton;
    class Ring;
    class Card;
    class Warning;
    struct Shown;

    QString _name() const;
    QString _avatarKey() const;
    Shown _shown() const;
    void _build();
    void _buildHeader();
    void _buildLines();
    void _buildCard();
    void _buildButtons();
    int _cells() const;
    void _placeButtons();
    void _syncClock();
    void _tick();
    void _followPlayer();
    void _toggleBargeIn();
    bool _tapActs() const;
    void _placeWarning();

    AppState &_state;
    QPointer<VoiceChatDriver> _driver;
    bool _docked;
    std::function<QDateTime()> _now;
    QDateTime _clockNow;
    std::unique_ptr<Shown> _built;
    bool _clockRunning = false;
    // Bumped once a second while connected; only the clock line and the waiting title follow it.
    ValueNotifier<int> _ticks{0};
    bool _pressed = false;

    QWidget *_header;
    QWidget *_avatarSlot;
    QWidget *_avatar = nullptr;
    Text *_nameLine;
    Text *_clock;
    IconButton *_minimize;
    IconButton *_headset = nullptr;
    VoiceMascot *_mascot;
    TickerMode *_mascotTicks;
    Ring *_ring;
    Text *_title;
    QWidget *_lines;
    Card *_card;
    QScrollArea *_cardArea;
    Text *_hint;
    QWidget *_controls;
    QList<RoundButton *> _buttons;
    Warning *_warning;
    QPointer<VoicePlayer> _player;
    QMetaObject::Connection _playerLink;
    std::unique_ptr<PacedListenableBuilder> _highlight;
};

} // namespace doz
