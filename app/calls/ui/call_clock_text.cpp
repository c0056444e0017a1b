#include "calls/ui/call_clock_text.h"

#include "calls/call_controller.h"
#include "calls/call_status.h"
#include "engine/clock.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>

#include <utility>

namespace doz {

CallClockText::CallClockText(CallController *controller, Builder builder, QWidget *parent)
    : QWidget(parent), _builder(std::move(builder)), _ticks(std::make_unique<Timer>())
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setController(controller);
}

CallClockText::~CallClockText() = default;

void CallClockText::setController(CallController *controller)
{
    if (_listening)
        disconnect(_listening);
    _controller = controller;
    if (controller)
        _listening = connect(controller, &CallController::changed, this, &CallClockText::_changed);
    _changed();
}

bool CallClockText::running() const
{
    return _controller && _controller->phase() == CallPhase::active && _controller->answeredAt().has_value();
}

void CallClockText::setColour(const QColor &colour)
{
    _colour = colour;
    update();
}

void CallClockText::setAlignment(Qt::Alignment alignment)
{
    _alignment = alignment;
    update();
}

void CallClockText::setSpoken(bool spoken)
{
    _spoken = spoken;
    setAccessibleName(spoken ? _text : QString());
}

void CallClockText::_changed()
{
    _sync();
    _refresh();
}

void CallClockText::_sync()
{
    if (!running()) {
        _ticks->cancel();
        return;
    }
    if (!_ticks->isActive()) {
        QPointer<CallClockText> self(this);
        _ticks->startRepeating(1000, [self] {
            if (self)
                self->_refresh();
        });
    }
}

void CallClockText::_refresh()
{
    const std::optional<std::chrono::milliseconds> elapsed = _controller
                                                                 ? callElapsed(*_controller, Clock::current().now())
                                                                 : std::nullopt;
    const QString text = _builder ? _builder(elapsed) : QString();
    if (text == _text)
        return;
    _text = text;
    if (_spoken)
        setAccessibleName(text);
    updateGeometry();
    update();
    emit textChanged(text);
}

QSize CallClockText::sizeHint() const
{
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(_text) + 2, metrics.height()};
}

QSize CallClockText::minimumSizeHint() const
{
    return {0, QFontMetrics(font()).height()};
}

void CallClockText::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setPen(_colour);
    const QString shown = fontMetrics().elidedText(_text, Qt::ElideRight, width());
    p.drawText(rect(), int(_alignment) | Qt::TextSingleLine, shown);
}

void CallClockText::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange)
        updateGeometry();
    QWidget::changeEvent(event);
}

} // namespace doz
