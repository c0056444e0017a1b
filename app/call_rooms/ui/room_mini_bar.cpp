/*
 * Draws a coloured strip for a running call, with a line of words that reopens the room and two
 * small buttons for the microphone and for leaving. Clicks go straight to the controller or to the
 * open callback and do not touch the bar's look. That look is set in _changed, which runs on the
 * controller's signal and on a palette change. The words come from a RoomClockText, which calls
 * the formatter given here with its clock text.
 */
#include "call_rooms/ui/room_mini_bar.h"

#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "call_rooms/room_calls.h"
#include "call_rooms/ui/room_clock_text.h"
#include "l10n/l10n.h"
#include "widgets/compact_tap.h"
#include "widgets/icons.h"
#include "widgets/palette_follower.h"
#include "widgets/round_icon_button.h"

#include <QAbstractButton>
#include <QFont>
#include <QHBoxLayout>
#include <QPaintEvent>
#include <QPainter>
#include <QSizePolicy>

#include <algorithm>
#include <utility>

namespace doz {

namespace {

constexpr int kMiniLeft = 14;
constexpr int kMiniIcon = 18;
constexpr int kMiniIconGap = 8;
constexpr int kMiniSmall = 30;
constexpr int kMiniSmallIcon = 17;
constexpr int kMiniButtonGap = 8;
constexpr int kMiniRightRoom = 10;

// Looked up through the widget at each call, so a palette change is picked up at the next paint or
// _changed().
QColor miniInk(const QWidget *widget)
{
    return rgba(DozPalette::of(widget).onTeal);
}

// The open area: the call icon and the line; a tap opens the room screen again.
class MiniOpenArea : public QAbstractButton {
public:
    explicit MiniOpenArea(QWidget *parent) : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("room-bar-open"));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // A faint white veil while pressed. Otherwise the area fills nothing and the bar's own
        // colour shows behind the icon.
        if (isDown())
            p.fillRect(rect(), QColor(255, 255, 255, 40));
        paintIcon(p, Icon::phone, QRectF(kMiniLeft, (height() - kMiniIcon) / 2.0, kMiniIcon, kMiniIcon), miniInk(this));
    }
    void resizeEvent(QResizeEvent *) override
    {
        const int left = kMiniLeft + kMiniIcon + kMiniIconGap;
        for (QObject *child : children())
            if (auto *line = qobject_cast<QWidget *>(child))
                line->setGeometry(left, 0, std::max(0, width() - left), height());
    }
};

} // namespace

RoomMiniBar::RoomMiniBar(RoomCalls *controller, std::function<void()> open, Now now, QWidget *parent)
    : QWidget(parent), _controller(controller), _open(std::move(open))
{
    setObjectName(QStringLiteral("room-mini-bar"));
    setFixedHeight(kHeight);
    // Qt no longer clears the background first, so paintEvent must fill the whole exposed area
    // itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    auto *row = new QHBoxLayout(this);
    // The desktop window has no top inset to keep clear of.
    row->setContentsMargins(0, 0, kMiniRightRoom, 0);
    row->setSpacing(0);
    auto *area = new MiniOpenArea(this);
    QPointer<RoomCalls> rooms = controller;
    _line = new RoomClockText(controller, std::move(now), [rooms](const QString &clock) {
        if (!rooms)
            return clock;
        // The roster's own count: the user is one of its entries.
        const qsizetype people = rooms->people().size();
        // One person has a wording of its own; other counts, zero included, use the numbered form.
        const QString count = people == 1 ? doz::tr("1 người")
                                          : doz::trf("{n} người", {{"n", QString::number(people)}});
        // Reads as title, people and clock, for example the title followed by "3 người" and the
        // time.
        return rooms->title() + QStringLiteral(" · ") + count + QStringLiteral(" · ") + clock;
    });
    // Puts the line inside the open area, where resizeEvent gives it its place.
    _line->setParent(area);
    _line->setObjectName(QStringLiteral("room-bar-words"));
    QFont font = _line->font();
    font.setWeight(QFont::DemiBold);
    _line->setFont(font);
    // The stretch gives the area whatever width the buttons leave.
    row->addWidget(area, 1);

    // Each 30 px button also takes presses within the platform's least square around it.
    auto *buttons = new QWidget;
    auto *pair = new QHBoxLayout(buttons);
    pair->setContentsMargins(0, 0, 0, 0);
    pair->setSpacing(kMiniButtonGap);
    _mic = new RoundIconButton(QStringLiteral("room-bar-mic"), kMiniSmall, kMiniSmallIcon, true);
    _leave = new RoundIconButton(QStringLiteral("room-bar-leave"), kMiniSmall, kMiniSmallIcon, true);
    pair->addWidget(new CompactTapTarget(_mic));
    pair->addWidget(new CompactTapTarget(_leave));
    row->addWidget(new CompactTapTargets(buttons, false), 0, Qt::AlignVCenter);

    // Calling an empty std::function throws, hence the test.
    connect(area, &QAbstractButton::clicked, this, [this] {
        if (_open)
            _open();
    });
    connect(_mic, &QAbstractButton::clicked, this, [this] {
        // The present microphone state is the new muted state: on passes true and mutes, off
        // passes false and unmutes. The icon waits for _changed().
        if (_controller)
            _controller->setMuted(_controller->micOn());
    });
    connect(_leave, &QAbstractButton::clicked, this, [this] {
        // leave() is a task and a click handler cannot await it, so it is detached to run on its
        // own.
        if (_controller)
            detach(_controller->leave(), "room leave");
    });
    if (controller)
        connect(controller, &RoomCalls::changed, this, &RoomMiniBar::_changed);
    // The buttons take their colours in once: a theme switch gives them the new ones.
    followPalette(this, [this] { _changed(); });
}

RoomMiniBar::~RoomMiniBar() = default;

QString RoomMiniBar::words() const
{
    return _line->text();
}

void RoomMiniBar::_changed()
{
    // With no controller the microphone counts as off.
    const bool on = _controller && _controller->micOn();
    QColor ink = miniInk(this);
    QColor disc = ink;
    disc.setAlphaF(0.18f);
    // The icon shows the present state while the label names what a press does: with the
    // microphone on it is the plain icon with "Tắt mic".
    _mic->set(on ? Icon::mic : Icon::micOff, on ? doz::tr("Tắt mic") : doz::tr("Bật mic"), disc, ink);
    _mic->setToolTip(on ? doz::tr("Tắt mic") : doz::tr("Bật mic"));
    _leave->set(Icon::callEnd, doz::tr("Rời cuộc"), rgba(DozPalette::of(this).danger), Qt::white);
    _leave->setToolTip(doz::tr("Rời cuộc"));
    // The line and the buttons are handed their colours, so they need this call to get new ones.
    // The bar's own fill is read while painting and only needs the update() below.
    _line->setColour(ink);
    update();
}

void RoomMiniBar::paintEvent(QPaintEvent *event)
{
    QPainter p(this);
    // Fills just the exposed part, which is all the opaque attribute asks for.
    p.fillRect(event->rect(), rgba(DozPalette::of(this).teal));
}

} // namespace doz
