/*
 * Paints a filled action button and replaces its icon and label with a turning arc while it is
 * busy. The busy flag gates the input paths: hit testing fails, key presses are passed on, and a
 * click made from code does not become triggered(). All buttons share one loop for the spinner's
 * phase, but each holds its own builder on it only while busy, and syncs it when shown or hidden.
 */
#include "widgets/controls/gradient_button.h"

#include "appearance/doz_palette.h"
#include "appearance/paced.h"
#include "widgets/controls/buttons.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

namespace doz {

namespace {

// One spinner turn a second, shared by every busy button.
PacedLoop &spinLoop()
{
    static PacedLoop loop(1'000'000);
    return loop;
}

} // namespace

GradientButton::GradientButton(const QString &label, QWidget *parent) : QAbstractButton(parent)
{
    setText(label);
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus); // a click leaves no ring behind
    QFont font = this->font();
    font.setPointSizeF(16 * 0.75); // 16 logical pixels at the standard 96 dpi
    font.setWeight(QFont::Bold);
    setFont(font);
    // clicked() can also come from a click() call in code, which bypasses hitButton() and the key
    // handler, so busy is tested again here.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (!_busy)
            emit triggered();
    });
}

GradientButton::~GradientButton() = default;

void GradientButton::setBusy(bool busy)
{
    // Repeating the current state must not restart the spinner or repaint.
    if (_busy == busy)
        return;
    _busy = busy;
    if (busy)
        setDown(false); // a press under way never completes
    setCursor(busy ? Qt::ArrowCursor : Qt::PointingHandCursor);
    if (busy) {
        if (!_spin)
            _spin = std::make_unique<PacedLoopBuilder>(this, &spinLoop());
        _spin->sync();
    } else {
        _spin.reset();
    }
    update();
}

QSize GradientButton::sizeHint() const
{
    // A 100 px label with an icon asks for 100 + 28 + 48 = 176 px; the 28 is the 20 px icon plus
    // an 8 px gap.
    const int text = fontMetrics().horizontalAdvance(this->text());
    const int icon = this->icon().isNull() ? 0 : 28;
    return {text + icon + 48, kHeight};
}

QSize GradientButton::minimumSizeHint() const
{
    return {kHeight, kHeight};
}

bool GradientButton::hitButton(const QPoint &pos) const
{
    // QAbstractButton ignores a mouse press outside the hit area, so a busy button never goes
    // down.
    return !_busy && rect().contains(pos);
}

void GradientButton::keyPressEvent(QKeyEvent *event)
{
    if (_busy) {
        // An ignored key event travels on to the parent widget.
        event->ignore();
        return;
    }
    // Return and Enter press a focused button as Space does.
    if (isActivationKey(event) && event->key() != Qt::Key_Space) {
        event->accept();
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void GradientButton::showEvent(QShowEvent *event)
{
    QAbstractButton::showEvent(event);
    if (_spin)
        _spin->sync();
}

void GradientButton::hideEvent(QHideEvent *event)
{
    QAbstractButton::hideEvent(event);
    if (_spin)
        _spin->sync();
}

void GradientButton::paintEvent(QPaintEvent *)
{
    const DozPalette &palette = DozPalette::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(drawOpacity());
    const QRectF box = rect();
    QPainterPath shape;
    shape.addRoundedRect(box, kRadius, kRadius);
    if (palette.brandGradient)
        p.fillPath(shape, palette.brandGradient->over(box));
    else
        p.fillPath(shape, QColor::fromRgba(palette.brand));
    if (isDown()) // the ink of a press, kept inside the shape
        p.fillPath(shape, QColor(255, 255, 255, 40));
    else if (underMouse() && !_busy)
        p.fillPath(shape, QColor(255, 255, 255, 18));
    if (hasFocus() && !_busy)
        paintInnerFocusRing(p, box, kRadius, palette);

    const QColor ink = QColor::fromRgba(palette.onTeal);
    if (_busy) {
        // A 22 px square around the centre, inset by half the 2.4 px pen so the stroke stays
        // within it.
        const QRectF ring(box.center().x() - 11 + 1.2, box.center().y() - 11 + 1.2, 22 - 2.4, 22 - 2.4);
        p.setPen(QPen(ink, 2.4, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock.
        // Phase 0 starts at the top; phase 0.25 adds −1440, a quarter turn clockwise. The arc
        // spans 270 degrees.
        const int start = int((_spin ? _spin->phase() : 0.0) * -360 * 16);
        p.drawArc(ring, start + 90 * 16, -270 * 16);
        return;
    }
    const bool hasIcon = !icon().isNull();
    // Leaves 16 px on each side: a 200 px button with an icon has 168 − 28 = 140 px for its label
    // before it is elided.
    const int room = int(box.width()) - 32;
    const int iconRoom = hasIcon ? 28 : 0;
    const QString label = fontMetrics().elidedText(text(), Qt::ElideRight, std::max(0, room - iconRoom));
    const int textWidth = fontMetrics().horizontalAdvance(label);
    const int rowWidth = iconRoom + textWidth;
    int x = int(box.center().x() - rowWidth / 2.0);
    if (hasIcon) {
        QPixmap pixmap = icon().pixmap(20, 20);
        // Icons take the label's colour.
        QPainter tint(&pixmap);
        // SourceIn keeps the pixmap's alpha and replaces its colour.
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tint.fillRect(pixmap.rect(), ink);
        tint.end();
        p.drawPixmap(QRect(x, int(box.center().y()) - 10, 20, 20), pixmap);
        x += iconRoom;
    }
    p.setPen(ink);
    p.setFont(font());
    p.drawText(QRect(x, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, label);
}

} // namespace doz
