#include "home/ui/folder_screen_parts.h"

#include "appearance/doz_palette.h"
#include "home/ui/folders_screen.h"
#include "l10n/l10n.h"
#include "widgets/panel.h"
#include "widgets/controls/buttons.h"

#include <QHBoxLayout>
#include <QLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

namespace doz {

namespace {

QLabel *captionLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text.toUpper(), parent);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPixelSize(12); // 12.5 rounds down to whole pixels
    font.setBold(true);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.75);
    label->setFont(font);
    followPaletteRole(label, &DozPalette::muted);
    return label;
}

} // namespace

SectionLabel::SectionLabel(const QString &caption, const QString &trailing, QWidget *parent) : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 14, 16, 6);
    _caption = captionLabel(caption, this);
    _trailing = captionLabel(trailing, this);
    row->addWidget(_caption, 1);
    row->addWidget(_trailing);
    _trailing->setVisible(!trailing.isEmpty());
}

CardPiece::CardPiece(bool first, bool last, QWidget *parent) : QWidget(parent), _first(first), _last(last) {}

void CardPiece::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const DozPalette &palette = DozPalette::of(this);
    const QRectF box = QRectF(rect());
    const double top = _first ? kRadius : 0;
    const double bottom = _last ? kRadius : 0;
    QPainterPath path;
    path.moveTo(box.left(), box.top() + top);
    path.arcTo(QRectF(box.left(), box.top(), 2 * top, 2 * top), 180, -90);
    path.lineTo(box.right() - top, box.top());
    path.arcTo(QRectF(box.right() - 2 * top, box.top(), 2 * top, 2 * top), 90, -90);
    path.lineTo(box.right(), box.bottom() - bottom);
    path.arcTo(QRectF(box.right() - 2 * bottom, box.bottom() - 2 * bottom, 2 * bottom, 2 * bottom), 0, -90);
    path.lineTo(box.left() + bottom, box.bottom());
    path.arcTo(QRectF(box.left(), box.bottom() - 2 * bottom, 2 * bottom, 2 * bottom), 270, -90);
    path.closeSubpath();
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgba(palette.panel));
    painter.drawPath(path);
    painter.setPen(QPen(QColor::fromRgba(palette.line), 1));
    if (_last)
        painter.drawLine(QPointF(box.left() + bottom, box.bottom() - 0.5),
                         QPointF(box.right() - bottom, box.bottom() - 0.5));
    else
        painter.drawLine(QPointF(box.left() + 16, box.bottom() - 0.5), QPointF(box.right(), box.bottom() - 0.5));
}

HeaderButton::HeaderButton(Glyph glyph, const QString &tooltip, QWidget *parent) : QWidget(parent), _glyph(glyph)
{
    setToolTip(tooltip);
    setAccessibleName(tooltip);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setFixedSize(glyph == Glyph::remove ? 32 : 40, glyph == Glyph::remove ? 32 : 40);
}

void HeaderButton::setActive(bool active)
{
    _active = active;
    update();
}

void HeaderButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const DozPalette &palette = DozPalette::of(this);
    QColor ink = QColor::fromRgba(_active && isEnabled() ? palette.teal : palette.text);
    if (!isEnabled())
        ink = QColor::fromRgba(palette.muted);
    const QPointF c = QRectF(rect()).center();
    painter.setPen(QPen(ink, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    switch (_glyph) {
    case Glyph::close:
    case Glyph::remove: {
        const double r = _glyph == Glyph::close ? 7 : 5;
        painter.drawLine(c + QPointF(-r, -r), c + QPointF(r, r));
        painter.drawLine(c + QPointF(-r, r), c + QPointF(r, -r));
        break;
    }
    case Glyph::check:
        painter.drawPolyline(QPolygonF({c + QPointF(-8, 0), c + QPointF(-2.5, 5.5), c + QPointF(8, -6)}));
        break;
    case Glyph::back:
        painter.drawPolyline(QPolygonF({c + QPointF(3, -7), c + QPointF(-4, 0), c + QPointF(3, 7)}));
        break;
    }
    if (hasFocus())
        paintFocusRing(painter, QRectF(rect()).adjusted(2, 2, -2, -2), height() / 2.0 - 2, palette);
}

void HeaderButton::mousePressEvent(QMouseEvent *event)
{
    _pressed = event->button() == Qt::LeftButton;
    event->accept();
}

void HeaderButton::mouseReleaseEvent(QMouseEvent *event)
{
    const bool click = _pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    _pressed = false;
    if (click && isEnabled())
        emit clicked();
}

void HeaderButton::keyPressEvent(QKeyEvent *event)
{
    if (isActivationKey(event) && isEnabled()) {
        emit clicked();
        return;
    }
    QWidget::keyPressEvent(event);
}

QWidget *placePanelBack(QWidget *screen, QWidget *back, bool inPanel, const QString &key)
{
    const bool dialog = inPanel && screen->window() && screen->window()->width() >= kPanelDialogFromWidth;
    const HeaderButton::Glyph glyph = dialog ? HeaderButton::Glyph::close : HeaderButton::Glyph::back;
    auto *current = qobject_cast<HeaderButton *>(back);
    if (current && current->property("glyph").toInt() == int(glyph))
        return back;
    auto *button = new HeaderButton(glyph, doz::tr("Đóng"), back->parentWidget());
    button->setObjectName(key);
    button->setProperty("glyph", int(glyph));
    QObject::connect(button, &HeaderButton::clicked, screen, [screen] { closeOwnRoute(screen); });
    back->parentWidget()->layout()->replaceWidget(back, button);
    back->setObjectName({});
    back->hide();
    back->deleteLater();
    return button;
}

} // namespace doz
