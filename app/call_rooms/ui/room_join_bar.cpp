/*
 * Shows a bar for joining the running room of one chat, and removes it when there is no such room
 * or the user is already in it. A change in the calls state moves the listener to the current
 * controller; a change in the controller then creates, updates or drops the bar. The bar keeps its
 * own copy of the room block and recomputes the clock from it once a second, as long as ticking is
 * on where it sits. A click hands the chat id to the controller, whose next change decides what is
 * shown.
 */
#include "call_rooms/ui/room_join_bar.h"

#include "appearance/doz_palette.h"
#include "appearance/ticker_mode.h"
#include "base/detach.h"
#include "base/value_notifier.h"
#include "call_rooms/room_calls.h"
#include "engine/clock.h"
#include "l10n/l10n.h"
#include "models/room_block.h"
#include "state/calls_state.h"
#include "state/state.h"
#include "widgets/controls/buttons.h"
#include "widgets/icons.h"
#include "widgets/page_kit.h"

#include <QEvent>
#include <QFontMetrics>
#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>
#include <QSizePolicy>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

namespace doz {

namespace {

constexpr int kJoinPadX = 12;
constexpr int kJoinPadY = 8;
constexpr int kJoinIcon = 20;
constexpr int kJoinGap = 10;

// A call icon in the accent.
class JoinCallMark : public QWidget {
public:
    JoinCallMark()
    {
        setFixedSize(kJoinIcon, kJoinIcon);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        paintIcon(p, Icon::phone, QRectF(rect()), rgba(DozPalette::of(this).teal));
    }
};

// The two lines as one node: assistive technology reads the first line and the count, never the
// running clock.
class JoinLines : public QWidget {
public:
    JoinLines()
    {
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // Two line heights and a gap of 2 pixels. paintEvent places the second line with the same
        // gap, so the two must change together.
        setFixedHeight(QFontMetrics(titleFont()).height() + 2 + QFontMetrics(detailFont()).height());
    }
    void set(const QString &title, const QString &people, const QString &clock)
    {
        setAccessibleName(title + QStringLiteral(" · ") + people);
        const QString detail = people + QStringLiteral(" · ") + clock;
        // The clock is part of the detail, so a tick that moves it repaints, while a repeated call
        // with equal words does not.
        if (title == _title && detail == _detail)
            return;
        _title = title;
        _detail = detail;
        update();
    }
    const QString &detail() const { return _detail; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter p(this);
        const QFontMetrics top(titleFont());
        p.setFont(titleFont());
        p.setPen(rgba(palette.text));
        p.drawText(QRect(0, 0, width(), top.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   top.elidedText(_title, Qt::ElideRight, width()));
        const QFontMetrics under(detailFont());
        p.setFont(detailFont());
        p.setPen(rgba(palette.muted));
        p.drawText(QRect(0, top.height() + 2, width(), under.height()),
                   Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   under.elidedText(_detail, Qt::ElideRight, width()));
    }

private:
    QFont titleFont() const { return typeFont(font(), {14, QFont::DemiBold}); }
    QFont detailFont() const { return typeFont(font(), TypeScale::note); }

    QString _title;
    QString _detail;
};

} // namespace

QString roomPeopleInCall(qint64 people)
{
    // Only a count of one has its own sentence; zero and larger numbers go through the template.
    if (people == 1)
        return doz::tr("1 người trong cuộc");
    return doz::trf("{n} người trong cuộc", {{"n", QString::number(people)}});
}

QString roomJoinClock(qint64 seconds)
{
    // A start time ahead of the clock shows as zero. Minutes are not folded into hours: 65 gives
    // "1:05", 3600 gives "60:00" and -3 gives "0:00".
    seconds = std::max<qint64>(0, seconds);
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// The bar of one session of the room: a new session is a new bar with its own timer.
class RoomJoinBar::VisibleBar : public QWidget {
public:
    VisibleBar(RoomBlock block, Now now, std::function<void()> join, QWidget *parent)
        : QWidget(parent), _block(std::move(block)), _now(std::move(now))
    {
        setObjectName(QStringLiteral("room-join-bar"));
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(kJoinPadX, kJoinPadY, kJoinPadX, kJoinPadY);
        row->setSpacing(kJoinGap);
        row->addWidget(new JoinCallMark, 0, Qt::AlignVCenter);
        _lines = new JoinLines;
        row->addWidget(_lines, 1, Qt::AlignVCenter);
        auto *button = new DozButton(DozButton::Kind::filled, doz::tr("Vào cuộc"));
        button->setObjectName(QStringLiteral("room-join"));
        // The bar is the context object, so the connection ends with it.
        connect(button, &QAbstractButton::clicked, this, std::move(join));
        row->addWidget(button, 0, Qt::AlignVCenter);
        connect(&TickerMode::markers(), &ValueSignal::changed, this, [this] { _sync(); });
        // Fills in the first words when ticking is on, and starts the timer.
        _sync();
    }

    // Needs a block that has a session, as the optional is read unchecked. _rebuild passes on only
    // such blocks, both at creation and through setBlock.
    const QString &session() const { return *_block.session; }
    // Refreshes at once, so a new people count shows without waiting for a tick, even while the
    // timer is off.
    void setBlock(RoomBlock block)
    {
        _block = std::move(block);
        _refresh();
    }
    QString detail() const { return _lines->detail(); }
    bool ticking() const { return _timer.isActive(); }

protected:
    bool event(QEvent *event) override
    {
        // A new place in the tree may lie under another mark.
        if (event->type() == QEvent::ParentChange)
            _sync();
        return QWidget::event(event);
    }
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter p(this);
        p.fillRect(rect(), rgba(palette.panel));
        p.fillRect(QRect(0, height() - 1, width(), 1), rgba(palette.line));
    }

private:
    // The timer runs while ticking is on where the bar sits; coming back shows the right time at once.
    void _sync()
    {
        if (!TickerMode::tickersOn(this)) {
            // The words stay as they were last set; they are recomputed when ticking comes back or
            // a new block arrives.
            _timer.cancel();
            return;
        }
        if (!_timer.isActive())
            _timer.startRepeating(1000, [this] { _refresh(); });
        _refresh();
    }
    void _refresh()
    {
        // Stays zero, shown as "0:00", while the block has no start time.
        qint64 seconds = 0;
        if (_block.startedAt && _now)
            seconds = _block.startedAt->secsTo(_now());
        _lines->set(doz::tr("Đang gọi"), roomPeopleInCall(_block.people), roomJoinClock(seconds));
    }

    RoomBlock _block;
    Now _now;
    JoinLines *_lines;
    Timer _timer;
};

RoomJoinBar::RoomJoinBar(AppState &state, qint64 chatId, Now now, QWidget *parent)
    : QWidget(parent), _state(state), _chatId(chatId), _now(std::move(now))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    connect(&state.calls(), &CallsState::callsChanged, this, &RoomJoinBar::_follow);
    _follow();
}

RoomJoinBar::~RoomJoinBar() = default;

QWidget *RoomJoinBar::shownBar() const
{
    return _bar;
}

QString RoomJoinBar::detail() const
{
    return _bar ? _bar->detail() : QString();
}

bool RoomJoinBar::ticking() const
{
    return _bar && _bar->ticking();
}

void RoomJoinBar::_follow()
{
    RoomCalls *rooms = _state.calls().roomCalls();
    if (rooms != _rooms) {
        // The old controller must stop calling _rebuild before the new one is connected, or both
        // would drive the bar.
        if (_listening)
            disconnect(_listening);
        _rooms = rooms;
        if (rooms)
            _listening = connect(rooms, &RoomCalls::changed, this, &RoomJoinBar::_rebuild);
    }
    // Runs even when the controller is the same, since the calls state may have changed in another
    // way.
    _rebuild();
}

void RoomJoinBar::_rebuild()
{
    std::optional<RoomBlock> block = _rooms ? _rooms->roomOfChat(_chatId) : std::nullopt;
    // After this a remaining block surely has a session, which the lines below rely on. Being busy
    // in a different room does not hide the bar: the ids must match too.
    if (block && (!block->session || (_rooms->busy() && _rooms->roomId() == block->id)))
        block.reset(); // no running session, or the user is in this very room
    // A change of session, say from A to B, drops the bar here and builds another just below in
    // the same pass.
    if (_bar && (!block || _bar->session() != *block->session)) {
        // Deletion waits for the event loop, so the old bar is hidden first and does not show
        // beside its successor. The delay also keeps it alive for any handler of its own still on
        // the stack.
        _bar->hide();
        _bar->deleteLater();
        _bar = nullptr;
    }
    if (block && !_bar) {
        // The click handler holds a guarded pointer and the chat id, not the block, so a click
        // after the controller is gone does nothing.
        QPointer<RoomCalls> rooms = _rooms;
        const qint64 chatId = _chatId;
        _bar = new VisibleBar(
            *block, _now,
            [rooms, chatId] {
                if (rooms)
                    detach(rooms->startOrJoin(chatId), "room join");
            },
            this);
        layout()->addWidget(_bar);
    } else if (block) {
        // Same session: the bar and its timer live on, and only the data is replaced.
        _bar->setBlock(*block);
    }
    // Without a bar the empty column takes no height: the bar keeps its place in the column.
}

} // namespace doz
