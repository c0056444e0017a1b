/*
 * Turns the time since the room's start into one line of text, elided to the width. A controller
 * change starts or cancels the repeating timer and then recomputes the words, while a tick only
 * recomputes them. Both paths end in the same comparison, so a repaint is asked for only when the
 * words differ.
 */
#include "call_rooms/ui/room_clock_text.h"

#include "call_rooms/room_calls.h"
#include "engine/clock.h"
#include "voice_chat/clock_label.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <utility>

namespace doz {

RoomClockText::RoomClockText(RoomCalls *controller, Now now, Builder builder, QWidget *parent)
    : QWidget(parent), _now(std::move(now)), _builder(std::move(builder)), _ticks(std::make_unique<Timer>())
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The width follows the column, never the words: a tick moves nothing around the line.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setController(controller);
}

RoomClockText::~RoomClockText() = default;

void RoomClockText::setController(RoomCalls *controller)
{
    // Without this the former room would go on driving this line beside the new one.
    if (_listening)
        disconnect(_listening);
    _controller = controller;
    if (controller)
        _listening = connect(controller, &RoomCalls::changed, this, &RoomClockText::_changed);
    _changed();
}

bool RoomClockText::running() const
{
    return _controller && _controller->busy() && _controller->startedAt().has_value();
}

void RoomClockText::setColour(const QColor &colour)
{
    _colour = colour;
    update();
}

void RoomClockText::setAlignment(Qt::Alignment alignment)
{
    _alignment = alignment;
    update();
}

void RoomClockText::_changed()
{
    // A timer already running is left alone, so frequent room changes don't disturb its rhythm.
    if (!running()) {
        _ticks->cancel();
    } else if (!_ticks->isActive()) {
        QPointer<RoomClockText> self(this);
        _ticks->startRepeating(1000, [self] {
            if (self)
                self->_refresh();
        });
    }
    _refresh();
}

void RoomClockText::_refresh()
{
    std::chrono::microseconds elapsed{0};
    // A start time ahead of the clock counts as zero: 65 s ago gives 65 s, 2 s ahead gives 0.
    if (_controller && _controller->startedAt() && _now)
        elapsed = std::chrono::milliseconds(std::max<qint64>(0, _controller->startedAt()->msecsTo(_now())));
    const QString text = _builder ? _builder(clockLabel(elapsed)) : clockLabel(elapsed);
    if (text == _text)
        return;
    _text = text;
    setAccessibleName(text);
    update();
}

QSize RoomClockText::sizeHint() const
{
    const QFontMetrics metrics(font());
    // The layout may give less than this width, since the horizontal policy is Ignored; painting
    // then elides the words.
    return {metrics.horizontalAdvance(_text) + 2, metrics.height()};
}

QSize RoomClockText::minimumSizeHint() const
{
    return {0, QFontMetrics(font()).height()};
}

void RoomClockText::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setPen(_colour);
    p.drawText(rect(), int(_alignment | Qt::AlignVCenter) | Qt::TextSingleLine,
               fontMetrics().elidedText(_text, Qt::ElideRight, width()));
}

} // namespace doz
