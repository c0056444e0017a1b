/*
 * Builds a button from two stacked children: the avatar, and an overlay with the hover and press
 * ink, the camera badge and the focus ring. The overlay reads the button's state only while
 * painting, so hover and press changes must ask it for an update. QAbstractButton handles the
 * clicks, with hitButton limiting them to the two visible circles.
 */
#include "avatars/ui/editable_avatar.h"

#include "appearance/doz_palette.h"
#include "avatars/ui/avatar.h"
#include "avatars/ui/avatar_glyphs.h"
#include "l10n/l10n.h"
#include "widgets/controls/buttons.h"

#include <QEnterEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <utility>

namespace doz {

// Drawn over the avatar (children paint over their parent): the ink, the badge and the focus ring.
class EditableAvatar::Overlay : public QWidget {
public:
    explicit Overlay(EditableAvatar *owner) : QWidget(owner), _owner(owner)
    {
        // This layer covers the whole button, so mouse events have to pass through it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF face(0, 0, _owner->_size, _owner->_size);
        // A press takes precedence over hover and doubles the ink's opacity. The badge is drawn
        // afterwards, so the ink does not tint it.
        if (_owner->isDown() || _owner->_hovered) {
            QColor ink = palette.isLight() ? QColor(0, 0, 0) : QColor(255, 255, 255);
            ink.setAlphaF(_owner->isDown() ? 0.16f : 0.08f);
            painter.setPen(Qt::NoPen);
            painter.setBrush(ink);
            painter.drawEllipse(face);
        }
        const QRectF badge = _owner->badgeRect();
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgba(palette.panelHigh));
        painter.drawEllipse(badge);
        painter.setBrush(QColor::fromRgba(palette.brand));
        // The inset leaves a 2 px rim of the panel colour between the badge and the picture.
        painter.drawEllipse(badge.adjusted(2, 2, -2, -2));
        const double glyph = badge.width() * 0.55;
        const QColor cameraInk = palette.isLight() ? QColor(Qt::white) : QColor::fromRgba(0xFF0B1020);
        paintCameraGlyph(painter, QRectF(badge.center().x() - glyph / 2, badge.center().y() - glyph / 2, glyph, glyph),
                         cameraInk);
        // The ring's rectangle is 1 px larger on each side, so its radius grows by 1 to stay a
        // circle: for size 100 it is 102 wide with radius 51.
        if (_owner->hasFocus() && _owner->focusPolicy() != Qt::NoFocus)
            paintFocusRing(painter, face.adjusted(-1, -1, 1, 1), face.width() / 2 + 1, palette);
    }

private:
    EditableAvatar *_owner;
};

EditableAvatar::EditableAvatar(qint64 id, const QString &name, const QString &key, double size, bool group,
                               QWidget *parent)
    : QAbstractButton(parent), _size(size), _avatar(new Avatar(id, name, key, size, group, true, this)),
      _overlay(new Overlay(this))
{
    const QString label = group ? doz::tr("Đổi ảnh nhóm") : doz::tr("Đổi ảnh đại diện");
    setObjectName(QStringLiteral("avatar-edit-%1").arg(id));
    setToolTip(label);
    setAccessibleName(label);
    setCursor(Qt::PointingHandCursor);
    // Keyboard focus comes by Tab; a click does not take it.
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
    const QSize whole = sizeHint();
    setFixedSize(whole);
    _avatar->move(0, 0);
    // Set once, which is enough because the button's size is fixed above.
    _overlay->setGeometry(rect());
    _overlay->raise();
    // isDown() changes with these signals, and the overlay needs a repaint to show it. qOverload<>
    // picks the update() without arguments.
    connect(this, &QAbstractButton::pressed, _overlay, qOverload<>(&QWidget::update));
    connect(this, &QAbstractButton::released, _overlay, qOverload<>(&QWidget::update));
}

double EditableAvatar::badgeDiameter(double size)
{
    // The minimum applies to avatars below about 47 px: size 40 would give 15.2 and gets 18, while
    // size 100 gives 38.
    return std::max(18.0, 0.38 * size);
}

// For size 100 the right and bottom edges lie at 102, so the badge is a 38 px square starting at
// (64, 64).
QRectF EditableAvatar::badgeRect() const
{
    const double badge = badgeDiameter(_size);
    const double far = _size + 2; // the badge's right and bottom edges, outside the avatar's box
    return {far - badge, far - badge, badge, badge};
}

QSize EditableAvatar::sizeHint() const
{
    // Rounds up so that a fractional size is not cut: 40.5 gives 43. The small subtraction keeps
    // floating-point noise just above a whole number from adding a pixel.
    const int edge = int(std::ceil(_size + 2 - 1e-9));
    return {edge, edge};
}

void EditableAvatar::paintEvent(QPaintEvent *)
{
    // Nothing of its own: the avatar and the overlay above it paint everything, and a repaint of
    // this widget (hover, press, focus) repaints them.
}

// Tests the pixel's centre against the avatar's circle, then the badge's, comparing squared
// distances to avoid a root. At size 100, (90, 90) misses the avatar but hits the badge; the
// corner (0, 0) misses both.
bool EditableAvatar::hitButton(const QPoint &pos) const
{
    const QPointF at = QPointF(pos) + QPointF(0.5, 0.5);
    const double r = _size / 2;
    const QPointF centre(r, r);
    const QPointF fromCentre = at - centre;
    if (QPointF::dotProduct(fromCentre, fromCentre) <= r * r)
        return true;
    const QRectF badge = badgeRect();
    const QPointF fromBadge = at - badge.center();
    return QPointF::dotProduct(fromBadge, fromBadge) <= badge.width() * badge.width() / 4;
}

void EditableAvatar::enterEvent(QEnterEvent *event)
{
    _hovered = true;
    _overlay->update();
    QAbstractButton::enterEvent(event);
}

void EditableAvatar::leaveEvent(QEvent *event)
{
    _hovered = false;
    _overlay->update();
    QAbstractButton::leaveEvent(event);
}

} // namespace doz
