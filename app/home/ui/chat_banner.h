#pragma once

// The in-app banner: a card that slides down at the top of the window, over every route, for the
// messages of other chats while the window is in front. Notes that come while a card shows join
// it: it shows the newest, counts the notes of that chat and sums up the others. A tap opens the
// newest note's chat; a swipe up or 4.28 s on screen hides it. One card at a time.
//
//   connect(&state.home(), &HomeState::inAppNotes, this, [this](const InAppNote &note) {
//       ChatBanner::show(this, note, [this](qint64 chatId) { _openRequested(chatId); });
//   });
//
// Keys: "chat-banner", "chat-banner-title", "chat-banner-count", "chat-banner-body",
// "chat-banner-others", "chat-banner-avatar".

#include "models/self_update.h"

#include <QList>
#include <QPointF>
#include <QPointer>
#include <QWidget>

#include <deque>
#include <functional>
#include <memory>

class QLabel;

namespace doz {

class Motion;
class Timer;
class ChatBannerView;

class ChatBanner {
public:
    static constexpr qint64 kMotionMs = 280;
    static constexpr qint64 kShownMs = 4280;
    static constexpr int kMaxWidth = 480;
    static constexpr int kEdge = 8;

    // Shows the note, or adds it to the card on screen; nothing without a window. Answers the card
    // when it made a new one (its taps come as openRequested), else none.
    static ChatBannerView *show(QWidget *context, const InAppNote &note);
    // Removes the card at once.
    static void clear();
    // The card on screen (also while it leaves), or null.
    static ChatBannerView *current();
};

class ChatBannerView : public QWidget {
    Q_OBJECT
public:
    static constexpr double kDragMin = -120;
    static constexpr double kDragMax = 12;
    static constexpr double kHideBelow = -24;
    static constexpr double kFlingSpeed = -300; // px/s upwards

    ~ChatBannerView() override;

    void add(const InAppNote &note);
    const InAppNote &_latest() const { return _notes.last(); }
    const QList<InAppNote> &notes() const { return _notes; }
    bool leaving() const { return _leaving; }
    bool dragging() const { return _dragging; }
    double dragOffset() const { return _drag; }
    // The card's place in the overlay now (motion and drag included).
    QRect cardRect() const;
    // The card's resting place in the overlay.
    QRect restRect() const;
    // The curve's value now: 0 out of sight, 1 in place.
    double shown() const;

    // Notes of the newest note's chat, the other notes, and the distinct chats of those.
    int same() const;
    int others() const;
    int otherChats() const;

    void _wind();
    void _leave();
    void _open();

signals:
    // A tap: the newest note's chat.
    void openRequested(qint64 chatId);
    // The leaving motion ended.
    void gone();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    friend class ChatBanner;
    ChatBannerView(QWidget *overlay, const InAppNote &first);
    void motionStart();
    void refresh();
    void place();
    void dragEnd(double velocity);
    double velocity() const;

    QPointer<QWidget> _overlay;
    Motion *_motion;
    std::unique_ptr<Timer> _timer;
    QList<InAppNote> _notes;
    bool _leaving = false;
    bool _dragging = false;
    bool _pressed = false;
    double _drag = 0;
    QPointF _pressAt;
    double _lastY = 0;
    std::deque<std::pair<qint64, double>> _samples;

    QWidget *_avatarSlot;
    QWidget *_avatar = nullptr;
    QLabel *_title;
    QLabel *_count;
    QLabel *_now;
    QLabel *_body;
    QLabel *_others;
};

} // namespace doz
