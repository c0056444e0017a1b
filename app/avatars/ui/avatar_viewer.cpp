/*
 * Shows a picture layer over a window and lets a coroutine wait until it goes away. Wheel, pinch
 * and drag handlers change a scale and an offset, zoomAt clamps them, and placeAvatar turns them
 * into the avatar's geometry. Closing goes through dismiss or the destructor, and _closed ensures
 * that closed() is emitted once, whichever comes first.
 */
#include "avatars/ui/avatar_viewer.h"

#include "avatars/ui/avatar.h"
#include "widgets/back_claim.h"
#include "widgets/controls/answer.h"
#include "widgets/controls/dialogs.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <functional>

namespace doz {

QCoro::Task<> showAvatarViewer(QWidget *context, QString key, qint64 id, QString name)
{
    QWidget *window = context ? context->window() : nullptr;
    if (!window)
        co_return;
    // The window owns the viewer as its Qt child, so the coroutine keeps only a QPointer, which
    // turns null if the window is destroyed.
    QPointer<AvatarViewer> viewer = new AvatarViewer(window, key, id, name);
    // Made outside the await: temporaries inside a co_await expression are not safe with every compiler.
    std::function<void(std::function<void(QVariant)>)> subscribe = [viewer](std::function<void(QVariant)> give) {
        // A viewer that is gone or closed by now will not emit closed() again, so the wait has to
        // be answered here or it would never end.
        if (!viewer || !viewer->isOpen()) {
            give({});
            return;
        }
        QObject::connect(viewer, &AvatarViewer::closed, viewer, [give] { give({}); });
    };
    auto closing = awaitResult(std::move(subscribe));
    co_await closing;
}

AvatarViewer::AvatarViewer(QWidget *window, const QString &key, qint64 id, const QString &name)
    : QWidget(window), _avatar(new Avatar(id, name, key, diameterFor(window->size()), false, true, this)),
      _previousFocus(QApplication::focusWidget())
{
    setObjectName(QStringLiteral("avatar-viewer"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_AcceptTouchEvents);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // No layout manages this layer, so it follows the window's size through eventFilter.
    window->installEventFilter(this);
    pushPopup(this);
    relayout();
    show();
    raise();
    setFocus(Qt::PopupFocusReason); // Escape comes here
}

AvatarViewer::~AvatarViewer()
{
    if (QWidget *window = parentWidget())
        window->removeEventFilter(this);
    removePopup(this);
    if (!_closed) {
        _closed = true; // the window went away with the viewer open
        emit closed();
    }
}

// An 800×600 window gives 600 − 48 = 552, cut to 360; a 300×500 one gives 252. A side below 48
// gives 0, not a negative diameter.
double AvatarViewer::diameterFor(const QSize &area)
{
    return std::clamp(double(std::min(area.width(), area.height())) - kMargin, 0.0, kMaxDiameter);
}

void AvatarViewer::dismiss()
{
    if (_closed)
        return;
    // Set before the steps below, so that a nested call returns at once and the destructor does
    // not emit closed() again.
    _closed = true;
    removePopup(this);
    // Hiding alone would leave the focus on this hidden layer when nothing else takes it.
    clearFocus();
    hide();
    if (_previousFocus)
        _previousFocus->setFocus(Qt::PopupFocusReason);
    // Deletion waits for the event loop because dismiss runs inside this widget's own event
    // handlers, and closed() is still to be emitted.
    deleteLater();
    emit closed();
}

void AvatarViewer::relayout()
{
    if (QWidget *window = parentWidget())
        setGeometry(window->rect());
    _avatar->setDiameter(diameterFor(size()));
    // A new size starts from the resting picture.
    _scale = 1;
    _offset = {};
    placeAvatar();
}

// Scales the centred resting square about the layer's origin, then shifts it. In an 800×600 layer
// with diameter 360 it rests at (220, 120); scale 2 with offset (−400, −300) puts it at (40, −60),
// 720 wide and still centred.
void AvatarViewer::placeAvatar()
{
    const double d = _avatar->diameter();
    const QRectF resting((width() - d) / 2, (height() - d) / 2, d, d);
    const QRectF shown(resting.topLeft() * _scale + _offset, resting.size() * _scale);
    // setGeometry is bounded by the minimum and maximum sizes, so both limits are lifted first; a
    // fixed size would otherwise override the zoomed rectangle.
    _avatar->setMinimumSize(0, 0);
    _avatar->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    _avatar->setGeometry(shown.toAlignedRect());
    update();
}

// Keeps the layer point under focus in place while the scale changes. From scale 1 and no offset,
// factor 2 at (400, 300) gives offset (−400, −300). A factor of 1 changes no scale and just clamps
// the offset.
void AvatarViewer::zoomAt(const QPointF &focus, double factor)
{
    if (!std::isfinite(factor) || factor <= 0)
        return;
    const double next = std::clamp(_scale * factor, 1.0, kMaxScale);
    // Uses the clamped scale, so zooming on at either limit does not shift the picture. At scale 1
    // the ranges below shrink to 0, which recentres it.
    _offset = focus - (focus - _offset) * (next / _scale);
    _scale = next;
    // The zoomed layer always covers the viewer: no empty edge is pulled into view.
    _offset.setX(std::clamp(_offset.x(), width() - width() * _scale, 0.0));
    _offset.setY(std::clamp(_offset.y(), height() - height() * _scale, 0.0));
    placeAvatar();
}

bool AvatarViewer::event(QEvent *event)
{
    if (event->type() == QEvent::NativeGesture) {
        auto *gesture = static_cast<QNativeGestureEvent *>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            zoomAt(gesture->position(), 1.0 + gesture->value());
            event->accept();
            return true;
        }
    }
    return QWidget::event(event);
}

void AvatarViewer::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor::fromRgba(kBarrier));
}

void AvatarViewer::keyPressEvent(QKeyEvent *event)
{
    // Repeats of a held Escape are accepted below without closing the viewer.
    if (event->key() == Qt::Key_Escape && !event->isAutoRepeat()) {
        event->accept();
        dismiss();
        return;
    }
    event->accept(); // nothing under a modal layer takes keys
}

void AvatarViewer::mousePressEvent(QMouseEvent *event)
{
    event->accept();
    if (claimOverlayMouseBack(*event)) {
        dismiss();
        return;
    }
    if (event->button() == Qt::LeftButton) {
        _pressed = true;
        _dragging = false;
        _pressAt = _lastDrag = event->position();
    }
}

void AvatarViewer::mouseMoveEvent(QMouseEvent *event)
{
    event->accept();
    if (!_pressed)
        return;
    const QPointF at = event->position();
    // Once set, _dragging stays set until the next press, so returning to the starting point does
    // not count as a click. This holds at scale 1 too, where nothing pans.
    if (!_dragging && (at - _pressAt).manhattanLength() >= QApplication::startDragDistance())
        _dragging = true;
    if (_dragging && _scale > 1) {
        _offset += at - _lastDrag;
        zoomAt(at, 1.0); // clamps the pan
    }
    // Updated before the threshold is reached as well, so the pan starts with the latest step
    // instead of jumping by the whole distance.
    _lastDrag = at;
}

void AvatarViewer::mouseReleaseEvent(QMouseEvent *event)
{
    event->accept();
    if (event->button() != Qt::LeftButton || !_pressed)
        return;
    _pressed = false;
    if (!_dragging)
        dismiss(); // a click anywhere closes, a drag only pans
}

void AvatarViewer::wheelEvent(QWheelEvent *event)
{
    event->accept();
    const QPoint pixels = event->pixelDelta();
    // One step is 40 pixels or 120 angle units. A step up multiplies the scale by 1.2 and a step
    // down divides it by 1.2, so equal turns cancel out unless a limit was hit.
    const double steps = !pixels.isNull() ? pixels.y() / 40.0 : event->angleDelta().y() / 120.0;
    if (steps != 0)
        zoomAt(event->position(), std::pow(1.2, steps));
}

bool AvatarViewer::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        relayout();
    return QWidget::eventFilter(watched, event);
}

} // namespace doz
