/*
 * Paints and drives the app's own push buttons, tick boxes and radio rows on top of Qt's button
 * classes, which keep the checked state and send the click signals. Colours are looked up in the
 * widget's palette at each paint, so a theme change needs only a repaint; labels get the same
 * through an event filter that sets their palette again. Enter is handled here as an immediate
 * click, while Space is left to the base classes. A busy button stays enabled but refuses mouse
 * and keys and shows a spinner instead of its content.
 */
#include "widgets/controls/buttons.h"
#include "appearance/doz_palette.h"

#include "appearance/paced.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

QColor withAlpha(QColor colour, double factor)
{
    // Scales the alpha the colour already has, so a half-transparent colour faded by 0.4 ends at
    // 0.2.
    colour.setAlphaF(colour.alphaF() * factor);
    return colour;
}

// One spinner turn a second for the small rings of busy buttons.
PacedLoop &ringLoop()
{
    // One loop shared by all busy buttons, created at first use; the period is given in
    // microseconds.
    static PacedLoop loop(1'000'000);
    return loop;
}

// Keeps a label's text colour on its palette role across theme switches.
class RoleFollower : public QObject {
public:
    // Being a child of the label, the follower is deleted together with it.
    RoleFollower(QLabel *label, PaletteRole role) : QObject(label), _label(label), _role(role)
    {
        apply();
        label->installEventFilter(this);
    }
    void setRole(PaletteRole role)
    {
        _role = role;
        apply();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // A label may get another palette by a theme change, a new parent or its first polish, so
        // the role is looked up again at each of these.
        if (watched == _label
            && (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange
                || event->type() == QEvent::ParentChange || event->type() == QEvent::Polish))
            apply();
        return QObject::eventFilter(watched, event);
    }

private:
    void apply()
    {
        const QColor colour = rgba(DozPalette::of(_label).*_role);
        // setPalette() itself sends a PaletteChange that comes back to the filter above. Stopping
        // when the colour is already right ends that loop.
        if (_label->palette().color(QPalette::WindowText) == colour)
            return;
        QPalette palette = _label->palette();
        palette.setColor(QPalette::WindowText, colour);
        palette.setColor(QPalette::Text, colour);
        _label->setPalette(palette);
    }

    QLabel *_label;
    PaletteRole _role;
};

} // namespace

void paintFocusRing(QPainter &painter, const QRectF &outline, double radius, const DozPalette &palette)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(rgba(palette.teal), 2.0));
    // The 2 px pen is centred on its line, so an inset of 1 puts the outer edge of the ring
    // exactly on the outline.
    painter.drawRoundedRect(outline.adjusted(1, 1, -1, -1), radius, radius);
    painter.restore();
}

void paintInnerFocusRing(QPainter &painter, const QRectF &outline, double radius, const DozPalette &palette)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(rgba(palette.onTeal), 2.0));
    const double inset = 4.0;
    // The radius shrinks with the inset so that the ring's corners stay parallel to the outline:
    // 14 becomes 10, and 3 becomes 0 instead of a negative radius.
    painter.drawRoundedRect(outline.adjusted(inset, inset, -inset, -inset), std::max(0.0, radius - inset),
                            std::max(0.0, radius - inset));
    painter.restore();
}

bool isActivationKey(const QKeyEvent *event)
{
    // Auto-repeat does not count, nor do chords with Ctrl, Alt or Meta, which stay free for
    // shortcuts. Shift makes no difference.
    const int key = event->key();
    return (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) && !event->isAutoRepeat()
           && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
}

void followPaletteRole(QLabel *label, PaletteRole role)
{
    // A second call changes the role: two followers would set the colour back and forth.
    for (QObject *child : label->children())
        if (auto *follower = dynamic_cast<RoleFollower *>(child)) {
            // RoleFollower has no Q_OBJECT macro, so it is found with dynamic_cast rather than
            // qobject_cast.
            follower->setRole(role);
            return;
        }
    // Owned by the label as its child; nobody else has to keep or delete it.
    new RoleFollower(label, role);
}

// ------------------------------------------------------------------------------------ button

DozButton::DozButton(Kind kind, const QString &text, QWidget *parent)
    : QPushButton(parent), _kind(kind), _ink(kind == Kind::filled ? &DozPalette::onTeal : &DozPalette::tealText)
{
    setText(text);
    setAccessibleName(text);
    setCursor(Qt::PointingHandCursor);
    // The keyboard reaches it with Tab; a click does not leave a ring behind.
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
    QFont f = font();
    f.setPixelSize(14);
    f.setWeight(kind == Kind::filled ? QFont::Bold : QFont::DemiBold);
    setFont(f);
    if (kind == Kind::icon)
        setFixedSize(44, 44);
}

DozButton::~DozButton() = default;

void DozButton::setInk(PaletteRole role)
{
    // The role is stored, not the colour, so each paint resolves it against the palette then in
    // force.
    _ink = role;
    update();
}

void DozButton::setFill(PaletteRole role)
{
    _fill = role;
    update();
}

void DozButton::setPixelSize(int pixels)
{
    QFont f = font();
    f.setPixelSize(pixels);
    setFont(f);
    // sizeHint() measures with the font, so the layout has to ask for it again.
    updateGeometry();
}

void DozButton::setIconMaker(std::function<QIcon(const QColor &)> maker)
{
    // The maker is called while painting with the ink of that moment, so the symbol follows the
    // theme and the faded disabled state.
    _iconMaker = std::move(maker);
    update();
}

void DozButton::setBusy(bool busy)
{
    if (_busy == busy)
        return;
    _busy = busy;
    if (busy) {
        // Drops a press in progress, so that letting go of the mouse or of Space after the button
        // turned busy does not click.
        setDown(false);
        _spin = std::make_unique<PacedLoopBuilder>(this, &ringLoop());
        _spin->sync();
    } else {
        _spin.reset();
    }
    update();
}

QColor DozButton::inkColour() const
{
    const QColor ink = rgba(DozPalette::of(this).*_ink);
    // Only a filled button knows what lies behind its text; the other kinds use their ink as it
    // is.
    if (_kind != Kind::filled)
        return ink;
    const QColor fill = fillColour();
    // Text below a contrast of 4.5 to the fill is replaced by white or near-black, whichever
    // stands out more. White ink on a white fill has a ratio of 1, and the dark colour reaches
    // about 16.7, so the text turns dark.
    if (contrastRatio(ink, fill) >= 4.5)
        return ink;
    const QColor white(0xFF, 0xFF, 0xFF);
    const QColor dark(0x1B, 0x1E, 0x22);
    return contrastRatio(white, fill) >= contrastRatio(dark, fill) ? white : dark;
}

double contrastRatio(const QColor &a, const QColor &b)
{
    auto luminance = [](const QColor &c) {
        // The WCAG relative luminance: each channel is made linear before weighting.
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double x = luminance(a);
    const double y = luminance(b);
    // The lighter colour goes on top, so the order of arguments does not matter. The result runs
    // from 1 for equal colours to 21 for black on white, (1 + 0.05) / (0 + 0.05). Alpha is not
    // taken into account.
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

QColor DozButton::fillColour() const
{
    return rgba(DozPalette::of(this).*_fill);
}

QSize DozButton::sizeHint() const
{
    if (_kind == Kind::icon)
        return {44, 44};
    const QFontMetrics metrics(font());
    const int padX = _kind == Kind::filled ? 18 : 6;
    const int padY = _kind == Kind::filled ? 9 : 4;
    // Room for the focus ring is added on every side, since paintEvent() takes the same margin off
    // again. A filled button with 60 px of text asks for 60 + 36 px plus twice kRingRoom.
    return {metrics.horizontalAdvance(text()) + 2 * (padX + kRingRoom), metrics.height() + 2 * (padY + kRingRoom)};
}

QSize DozButton::minimumSizeHint() const
{
    return sizeHint();
}

bool DozButton::hitButton(const QPoint &pos) const
{
    // Refusing the hit keeps a busy button from being pressed by mouse without disabling it, which
    // would fade its colours.
    return !_busy && rect().contains(pos);
}

void DozButton::keyPressEvent(QKeyEvent *event)
{
    // Enter clicks on the press. Space goes on to QPushButton, which shows the button held down
    // and clicks on the release.
    if (isActivationKey(event) && event->key() != Qt::Key_Space) {
        // Accepted even while busy, so that the key does not travel on to a dialog and trigger its
        // default button.
        event->accept();
        if (isEnabled() && !_busy)
            click();
        return;
    }
    // The base class would show the busy button pressed, so Space ends here.
    if (_busy && event->key() == Qt::Key_Space) {
        event->accept();
        return;
    }
    QPushButton::keyPressEvent(event);
}

void DozButton::keyReleaseEvent(QKeyEvent *event)
{
    // The click already happened on the press; the release has nothing left to do and is kept from
    // the parents.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    QPushButton::keyReleaseEvent(event);
}

void DozButton::showEvent(QShowEvent *event)
{
    QPushButton::showEvent(event);
    if (_spin)
        _spin->sync();
}

void DozButton::hideEvent(QHideEvent *event)
{
    QPushButton::hideEvent(event);
    if (_spin)
        _spin->sync();
}

void DozButton::paintEvent(QPaintEvent *)
{
    const DozPalette &palette = DozPalette::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The shape leaves a margin of kRingRoom, where the focus ring of a filled button is drawn
    // without being cut off at the widget's edge.
    const QRectF shape = QRectF(rect()).adjusted(kRingRoom, kRingRoom, -kRingRoom, -kRingRoom);
    const bool enabled = isEnabled();
    QColor ink = inkColour();
    switch (_kind) {
    case Kind::filled: {
        // Capped at half the height: a shape 40 px high gets corners of 14, one 24 px high gets 12
        // and becomes a pill.
        const double radius = std::min(14.0, shape.height() / 2);
        QColor fill = fillColour();
        if (!enabled)
            fill = withAlpha(fill, 0.4);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(shape, radius, radius);
        if (enabled && (isDown() || underMouse())) {
            // A white veil over the fill, about 16 % while pressed and 7 % under the pointer,
            // works for whatever fill is set.
            p.setBrush(QColor(255, 255, 255, isDown() ? 40 : 18));
            p.drawRoundedRect(shape, radius, radius);
        }
        if (!enabled)
            ink = withAlpha(ink, 0.7);
        if (_busy) {
            p.setPen(QPen(ink, 2.0, Qt::SolidLine, Qt::RoundCap));
            const QRectF ring(shape.center().x() - 8, shape.center().y() - 8, 16, 16);
            // Qt counts arc angles in sixteenths of a degree, counter-clockwise, so the minus sign
            // turns the ring clockwise. A phase of 0.25 gives -1440, which is -90 degrees; the arc
            // spans 270 and leaves a gap of 90.
            const int start = int((_spin ? _spin->phase() : 0.0) * -360 * 16);
            p.drawArc(ring, start, 270 * 16);
        } else if (_iconMaker) {
            // A symbol before the words, the two centred together.
            const int edge = 18;
            const int gap = 6;
            const double words = QFontMetricsF(font()).horizontalAdvance(text());
            // Centres symbol, gap and words as one block: with 50 px of words the block is 74 wide
            // and starts 37 left of the centre.
            const double left = shape.center().x() - (edge + gap + words) / 2;
            _iconMaker(ink).paint(&p, QRect(int(left), int(shape.center().y()) - edge / 2, edge, edge));
            p.setPen(ink);
            p.setFont(font());
            p.drawText(QRectF(left + edge + gap, shape.top(), words + 1, shape.height()), Qt::AlignVCenter, text());
        } else {
            p.setPen(ink);
            p.setFont(font());
            p.drawText(shape, Qt::AlignCenter, text());
        }
        // The ring's radius grows by the margin around the shape, so both curves share their
        // centres.
        if (hasFocus())
            paintFocusRing(p, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius + kRingRoom, palette);
        break;
    }
    case Kind::text: {
        if (!enabled)
            ink = withAlpha(ink, 0.45);
        QFont f = font();
        // The underline is set on a copy of the font, so hovering never changes the button's own
        // font or size hint.
        f.setUnderline(enabled && underMouse());
        p.setFont(f);
        p.setPen(ink);
        // A button narrower than its text ends in an ellipsis, measured with the same font that
        // draws it.
        p.drawText(shape, Qt::AlignCenter, QFontMetrics(f).elidedText(text(), Qt::ElideRight, int(shape.width())));
        if (hasFocus())
            paintFocusRing(p, QRectF(rect()), 8, palette);
        break;
    }
    case Kind::icon: {
        if (!enabled)
            ink = withAlpha(ink, 0.45);
        if (enabled && (underMouse() || isDown())) {
            p.setPen(Qt::NoPen);
            // The disc is a thin tint of the ink itself, so it suits both themes and a custom ink
            // role.
            p.setBrush(withAlpha(ink, isDown() ? 0.18 : 0.11));
            p.drawEllipse(shape);
        }
        if (_iconMaker) {
            const QIcon icon = _iconMaker(ink);
            const int edge = 22;
            icon.paint(&p, QRect(int(shape.center().x()) - edge / 2, int(shape.center().y()) - edge / 2, edge, edge));
        }
        // Half the width as radius makes the ring a circle on the square 44 × 44 button.
        if (hasFocus())
            paintFocusRing(p, QRectF(rect()), width() / 2.0, palette);
        break;
    }
    }
}

// -------------------------------------------------------------------------------- tick boxes

TickBox::TickBox(const QString &text, QWidget *parent) : QCheckBox(text, parent)
{
    QFont f = font();
    f.setPixelSize(14);
    setFont(f);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

QSize TickBox::sizeHint() const
{
    // A box without text reserves neither the gap nor room for words.
    const int words = text().isEmpty() ? 0 : kGap + fontMetrics().horizontalAdvance(text()) + 2;
    return {kBox + 4 + words, std::max(kBox + 4, fontMetrics().height()) + 4};
}

QSize TickBox::minimumSizeHint() const
{
    return sizeHint();
}

bool TickBox::hitButton(const QPoint &pos) const
{
    // The whole widget takes clicks, including the space around the box and the words, instead of
    // just the parts the style would accept.
    return rect().contains(pos);
}

void TickBox::keyPressEvent(QKeyEvent *event)
{
    // Enter toggles at once through click(), so the usual signals are sent; Space keeps Qt's press
    // and release behaviour.
    if (isActivationKey(event) && event->key() != Qt::Key_Space) {
        event->accept();
        click();
        return;
    }
    QCheckBox::keyPressEvent(event);
}

void TickBox::paintEvent(QPaintEvent *)
{
    const DozPalette &palette = DozPalette::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Starts 2 px from the left, half of the 4 px that sizeHint() adds to the box.
    const QRectF box(2, (height() - kBox) / 2.0, kBox, kBox);
    if (isChecked()) {
        p.setPen(Qt::NoPen);
        p.setBrush(rgba(palette.teal));
        p.drawRoundedRect(box, 5, 5);
        p.setPen(QPen(rgba(palette.onTeal), 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // The three points of the tick are offsets from the box's corner: down to the right, then
        // up to the far side.
        p.drawPolyline(QPolygonF(
            {box.topLeft() + QPointF(4.5, 9.5), box.topLeft() + QPointF(8, 13), box.topLeft() + QPointF(14, 5.5)}));
    } else {
        p.setPen(QPen(rgba(palette.muted), 1.5));
        p.setBrush(Qt::NoBrush);
        // Inset by half the 1.5 pen, so the outline stays within the area the filled box covers
        // when checked.
        p.drawRoundedRect(box.adjusted(0.75, 0.75, -0.75, -0.75), 5, 5);
    }
    if (hasFocus())
        paintFocusRing(p, box.adjusted(-3, -3, 3, 3), 7, palette);
    if (!text().isEmpty()) {
        p.setPen(rgba(isEnabled() ? palette.text : palette.muted));
        p.drawText(QRectF(box.right() + kGap, 0, width() - box.right() - kGap, height()),
                   Qt::AlignLeft | Qt::AlignVCenter, text());
    }
}

RadioRow::RadioRow(const QString &text, QWidget *parent) : QRadioButton(text, parent)
{
    QFont f = font();
    f.setPixelSize(14);
    setFont(f);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

QSize RadioRow::sizeHint() const
{
    // Taller by 10 px than its mark or text, whichever is larger, which gives stacked rows some
    // distance.
    return {kMark + 4 + kGap + fontMetrics().horizontalAdvance(text()) + 2,
            std::max(kMark + 4, fontMetrics().height()) + 10};
}

QSize RadioRow::minimumSizeHint() const
{
    return sizeHint();
}

bool RadioRow::hitButton(const QPoint &pos) const
{
    // A click anywhere in the row selects it, not only one on the mark or the words.
    return rect().contains(pos);
}

void RadioRow::keyPressEvent(QKeyEvent *event)
{
    // Enter selects the row through click(), which also lets Qt uncheck the other buttons of an
    // exclusive group.
    if (isActivationKey(event) && event->key() != Qt::Key_Space) {
        event->accept();
        click();
        return;
    }
    QRadioButton::keyPressEvent(event);
}

void RadioRow::paintEvent(QPaintEvent *)
{
    const DozPalette &palette = DozPalette::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF mark(2, (height() - kMark) / 2.0, kMark, kMark);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(rgba(isChecked() ? palette.teal : palette.muted), 1.8));
    // The 1.8 pen is drawn 0.9 inside the mark, so the ring's outer edge meets the mark's bounds.
    p.drawEllipse(mark.adjusted(0.9, 0.9, -0.9, -0.9));
    if (isChecked()) {
        p.setPen(Qt::NoPen);
        p.setBrush(rgba(palette.teal));
        p.drawEllipse(mark.center(), 4.5, 4.5);
    }
    // The mark grows by 3 px on each side, so half of kMark + 6 is the radius that makes the ring
    // a circle.
    if (hasFocus())
        paintFocusRing(p, mark.adjusted(-3, -3, 3, 3), (kMark + 6) / 2.0, palette);
    p.setPen(rgba(isEnabled() ? palette.text : palette.muted));
    p.drawText(QRectF(mark.right() + kGap, 0, width() - mark.right() - kGap, height()),
               Qt::AlignLeft | Qt::AlignVCenter, text());
}

} // namespace doz
