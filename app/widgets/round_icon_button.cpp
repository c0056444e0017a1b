#include "widgets/round_icon_button.h"

#include <QPainter>
#include <QPointF>
#include <QRectF>

#include <utility>

namespace doz {

RoundIconButton::RoundIconButton(const QString &key, int diameter, int iconSize, bool roundHits, QWidget *parent)
    : QAbstractButton(parent), _iconSize(iconSize), _roundHits(roundHits)
{
    setObjectName(key);
    setFixedSize(diameter, diameter);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
}

void RoundIconButton::set(Icon glyph, const QString &label, QColor disc, QColor icon)
{
    _glyph = glyph;
    _disc = std::move(disc);
    _icon = std::move(icon);
    setText(label);
    setAccessibleName(label);
    update();
}

void RoundIconButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(_disc);
    p.drawEllipse(rect());
    const QPointF inset((width() - _iconSize) / 2.0, (height() - _iconSize) / 2.0);
    paintIcon(p, _glyph, QRectF(inset, QSizeF(_iconSize, _iconSize)), _icon);
}

bool RoundIconButton::hitButton(const QPoint &pos) const
{
    if (!_roundHits)
        return QAbstractButton::hitButton(pos);
    const QPointF d = QPointF(pos) - QRectF(rect()).center();
    return d.x() * d.x() + d.y() * d.y() <= width() * width() / 4.0;
}

} // namespace doz
