/*
 * Runs the cropping page from the picked bytes to the accepted PNG. _open checks and decodes the
 * picture and settles the state; pointer, wheel, key, button and slider input then changes the one
 * CropFrame in _state, and _sync carries the state to the widgets. The stage, the previews and the
 * final rendering all read that frame, so what is seen is what is cut. The coroutines hold the
 * page by QPointer and look again after each co_await, since it may be gone by then. _close is the
 * one way out and takes effect once.
 */
#include "avatars/ui/avatar_cropper.h"

#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "base/pool_job.h"
#include "l10n/l10n.h"
#include "media/picture_size.h"
#include "widgets/back_claim.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/swipe_route.h"
#include "widgets/page_kit.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSlider>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <utility>

namespace doz {

namespace {

constexpr int kSliderSteps = 100; // slider units per zoom step of 1
// Nine presses go from zoom 1 to the limit of 6: eight reach about 5.96 and the ninth is clamped.
constexpr double kButtonZoom = 1.25;
constexpr double kKeyZoom = 1.1;
// A share of the circle's diameter, so a key press moves the picture by the same visible part at
// any window size.
constexpr double kKeyMove = 0.03;
constexpr double kWheelBase = 1.0015;
// A mouse wheel gives angles only: one notch (120) counts as 60 logical pixels of scrolling.
constexpr double kPixelsPerAngle = 0.5;

// Draws a cross, a plus or, with both flags false, a minus; cross wins over plus. The coordinates
// belong to the 48 × 48 pixmap, centred on (24, 24).
QIcon cropGlyph(const QColor &ink, bool plus, bool cross = false)
{
    QPixmap pixmap(48, 48);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(ink, 3.6, Qt::SolidLine, Qt::RoundCap));
    if (cross) {
        p.drawLine(QPointF(15, 15), QPointF(33, 33));
        p.drawLine(QPointF(33, 15), QPointF(15, 33));
    } else {
        p.drawLine(QPointF(14, 24), QPointF(34, 24));
        if (plus)
            p.drawLine(QPointF(24, 14), QPointF(24, 34));
    }
    return QIcon(pixmap);
}

QRgb cropBackground(const DozPalette &palette)
{
    return palette.isLight() ? palette.panel : AvatarCropper::kDarkBackground;
}

} // namespace

// The teal ring shown while the picture decodes.
class AvatarCropper::Ring : public QWidget {
public:
    explicit Ring(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("crop-loading"));
        setFixedSize(40, 40);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(rgba(DozPalette::of(this).teal), 3, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock: this
        // starts at twelve and runs 270 degrees clockwise. The inset of 4 leaves room for the
        // pen's width.
        p.drawArc(QRectF(rect()).adjusted(4, 4, -4, -4), 90 * 16, -270 * 16);
    }
};

// The picture under the round frame, and every pointer input on it.
class AvatarCropper::Stage : public QWidget {
public:
    // The cropper is kept as a pointer of its own because the stage is moved under another parent
    // right after construction, so parentWidget() would not lead to it.
    explicit Stage(AvatarCropper *cropper) : QWidget(cropper), _cropper(cropper)
    {
        setObjectName(QStringLiteral("crop-stage"));
        setCursor(Qt::OpenHandCursor);
        // With touch events declined, a finger arrives as the mouse events Qt makes from it and
        // drags the picture through the same handlers.
        setAttribute(Qt::WA_AcceptTouchEvents, false);
        setMinimumSize(128, 128);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const AvatarCropperState &s = _cropper->state();
        QPainter p(this);
        p.fillRect(rect(), rgba(cropBackground(DozPalette::of(this))));
        if (s.picture.isNull())
            return;
        const double d = _cropper->diameter();
        const QPointF centre = _cropper->circleCentre();
        const double m = std::min(s.picture.width(), s.picture.height());
        // Screen pixels per picture pixel. A 4000 × 3000 picture at zoom 1 under a circle of 300
        // has a scale of 0.1 and is drawn 400 × 300, its shorter side just filling the circle.
        const double scale = s.frame.zoom * d / m;
        const QSizeF drawn(s.picture.width() * scale, s.picture.height() * scale);
        const QPointF middle = centre + s.frame.offset * d;
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRectF(middle - QPointF(drawn.width() / 2, drawn.height() / 2), drawn), s.picture);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF circle(centre - QPointF(d / 2, d / 2), QSizeF(d, d));
        QPainterPath outside;
        // With the odd-even rule the circle lies inside two shapes and stays unfilled, so the mask
        // darkens only what is around it.
        outside.setFillRule(Qt::OddEvenFill);
        outside.addRect(rect());
        outside.addEllipse(circle);
        p.fillPath(outside, QColor::fromRgba(kMask));
        QColor outline(Qt::white);
        outline.setAlphaF(0.85);
        p.setPen(QPen(outline, 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(circle);
    }
    void resizeEvent(QResizeEvent *) override { _cropper->_state.diameter = _cropper->diameter(); }
    void mousePressEvent(QMouseEvent *event) override
    {
        if (event->button() != Qt::LeftButton) {
            // An ignored press travels up to the page, whose mousePressEvent handles the mouse's
            // Back button.
            event->ignore();
            return;
        }
        _dragging = true;
        setCursor(Qt::ClosedHandCursor);
        _cropper->gestureStart(event->position());
    }
    void mouseMoveEvent(QMouseEvent *event) override
    {
        // The position is passed as it is, not as a step: gestureUpdate works from the point given
        // to gestureStart. The scale of 1 leaves the zoom at its starting value.
        if (_dragging)
            _cropper->gestureUpdate(event->position(), 1.0);
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && _dragging) {
            _dragging = false;
            setCursor(Qt::OpenHandCursor);
        }
    }
    void mouseDoubleClickEvent(QMouseEvent *event) override
    {
        if (event->button() != Qt::LeftButton)
            return;
        // The press before the double click began a drag; ending it here keeps a small movement
        // from changing the frame after the zoom.
        _dragging = false;
        // Toggles around the circle's centre: 1.2 goes to 2, and 2 goes back to 1.
        _cropper->setZoom(_cropper->state().frame.zoom > 1.5 ? 1.0 : 2.0);
    }
    void wheelEvent(QWheelEvent *event) override
    {
        // Qt counts upward as positive; scrolling up zooms in.
        const double up = !event->pixelDelta().isNull() ? event->pixelDelta().y()
                                                        : event->angleDelta().y() * kPixelsPerAngle;
        if (up == 0)
            return;
        // As a power, the same distance up and down cancels out, short of the zoom limits. The
        // point under the pointer stays in place because it is handed on as the anchor.
        const double zoom = _cropper->state().frame.zoom * std::pow(kWheelBase, up);
        _cropper->setZoom(zoom, _cropper->inDiameters(event->position()));
        event->accept();
    }
    bool event(QEvent *event) override
    {
        if (event->type() == QEvent::NativeGesture) {
            auto *gesture = static_cast<QNativeGestureEvent *>(event);
            switch (gesture->gestureType()) {
            case Qt::BeginNativeGesture:
                // gestureUpdate expects the scale since the gesture began, so the steps are
                // multiplied up from 1 here: two steps of 0.1 give 1.21.
                _pinch = 1.0;
                _cropper->gestureStart(gesture->position());
                return true;
            case Qt::ZoomNativeGesture:
                // The trackpad reports each step as a change of the scale so far.
                _pinch *= 1.0 + gesture->value();
                _cropper->gestureUpdate(gesture->position(), _pinch);
                return true;
            default:
                break;
            }
        }
        return QWidget::event(event);
    }

private:
    AvatarCropper *_cropper;
    bool _dragging = false;
    double _pinch = 1.0;
};

// One round preview of the square chosen.
class AvatarCropper::Preview : public QWidget {
public:
    Preview(AvatarCropper *cropper, int side, QWidget *parent) : QWidget(parent), _cropper(cropper)
    {
        setObjectName(QStringLiteral("crop-preview-%1").arg(side));
        setFixedSize(side, side);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const AvatarCropperState &s = _cropper->state();
        if (s.picture.isNull())
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath circle;
        circle.addEllipse(QRectF(rect()));
        p.setClipPath(circle);
        // Medium quality: the smooth filter without the cost of a full-size resample every frame.
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // Takes the source from cropRect, the same square _done renders, and lets the painter
        // scale it to the preview's side.
        p.drawImage(QRectF(rect()), s.picture, s.frame.cropRect());
    }

private:
    AvatarCropper *_cropper;
};

AvatarCropper::AvatarCropper(QByteArray bytes, QWidget *parent) : QWidget(parent), _bytes(std::move(bytes))
{
    setObjectName(QStringLiteral("avatar-cropper"));
    setFocusPolicy(Qt::StrongFocus);
    // Promises Qt that paintEvent covers the whole widget; its first fill must therefore stay over
    // the full rect.
    setAttribute(Qt::WA_OpaquePaintEvent);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    _bar = new QWidget(this);
    auto *barRow = new QHBoxLayout(_bar);
    barRow->setContentsMargins(16, 8, 8, 8);
    QLabel *title = pageLabel(doz::tr("Cắt ảnh đại diện"),
                              {.type = {18}, .wrap = true, .key = QStringLiteral("crop-title")}, _bar);
    QFont titleFont = title->font();
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    title->setWordWrap(false);
    barRow->addWidget(title, 1);
    auto *close = new DozButton(DozButton::Kind::icon, QString(), _bar);
    close->setObjectName(QStringLiteral("crop-close"));
    close->setToolTip(doz::tr("Huỷ"));
    close->setIconMaker([](const QColor &ink) { return cropGlyph(ink, false, true); });
    connect(close, &QAbstractButton::clicked, this, &AvatarCropper::cancel);
    barRow->addWidget(close);
    outer->addWidget(_bar);

    auto *body = new QWidget(this);
    auto *bodyColumn = new QVBoxLayout(body);
    bodyColumn->setContentsMargins(0, 0, 0, 0);
    bodyColumn->setSpacing(0);
    _tooBig = pageLabel(
        QString(),
        {.type = TypeScale::rowTitle, .role = &DozPalette::muted, .wrap = true, .key = QStringLiteral("crop-too-big")},
        body);
    _failed = pageLabel(
        doz::tr("Không mở được ảnh này trên thiết bị. Hãy chọn ảnh JPEG, PNG hoặc WebP."),
        {.type = TypeScale::rowTitle, .role = &DozPalette::muted, .wrap = true, .key = QStringLiteral("crop-failed")},
        body);
    for (QLabel *label : {_tooBig, _failed}) {
        label->setAlignment(Qt::AlignCenter);
        label->setContentsMargins(32, 0, 32, 0);
        bodyColumn->addWidget(label, 1);
    }
    _ring = new Ring(body);
    bodyColumn->addWidget(_ring, 1, Qt::AlignCenter);

    _content = new QWidget(body);
    auto *contentColumn = new QVBoxLayout(_content);
    contentColumn->setContentsMargins(0, 0, 0, 0);
    contentColumn->setSpacing(0);
    _stage = new Stage(this);
    _stage->setParent(_content);
    contentColumn->addWidget(_stage, 1);

    _controls = new QWidget(_content);
    _controls->setObjectName(QStringLiteral("crop-controls"));
    _controls->setAutoFillBackground(false);
    auto *controlsRow = new QHBoxLayout(_controls);
    controlsRow->setContentsMargins(16, 12, 16, 16);
    auto *inner = new QWidget(_controls);
    inner->setMaximumWidth(560);
    controlsRow->addWidget(inner);
    auto *column = new QVBoxLayout(inner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto *zoomRow = new QHBoxLayout;
    auto *zoomOut = new DozButton(DozButton::Kind::icon, QString(), inner);
    zoomOut->setObjectName(QStringLiteral("crop-zoom-out"));
    zoomOut->setToolTip(doz::tr("Thu nhỏ ảnh"));
    zoomOut->setIconMaker([](const QColor &ink) { return cropGlyph(ink, false); });
    // Divides by the factor the zoom-in button multiplies by, so one press undoes the other unless
    // a limit was hit.
    connect(zoomOut, &QAbstractButton::clicked, this, [this] { setZoom(_state.frame.zoom / kButtonZoom); });
    _slider = new QSlider(Qt::Horizontal, inner);
    _slider->setObjectName(QStringLiteral("crop-zoom"));
    _slider->setAccessibleName(doz::tr("Phóng to"));
    appSlider(_slider);
    // Set before the connection below, so the jump from 0 to the minimum of 100 does not arrive as
    // a move by the user.
    _slider->setRange(int(CropFrame::kMinZoom * kSliderSteps), int(CropFrame::kMaxZoom * kSliderSteps));
    connect(_slider, &QSlider::valueChanged, this, [this](int value) {
        // Only the user's moves: the slider also follows every other zoom.
        if (std::lround(_state.frame.zoom * kSliderSteps) != value)
            setZoom(double(value) / kSliderSteps);
    });
    auto *zoomIn = new DozButton(DozButton::Kind::icon, QString(), inner);
    zoomIn->setObjectName(QStringLiteral("crop-zoom-in"));
    zoomIn->setToolTip(doz::tr("Phóng to"));
    zoomIn->setIconMaker([](const QColor &ink) { return cropGlyph(ink, true); });
    connect(zoomIn, &QAbstractButton::clicked, this, [this] { setZoom(_state.frame.zoom * kButtonZoom); });
    zoomRow->addWidget(zoomOut);
    zoomRow->addWidget(_slider, 1);
    zoomRow->addWidget(zoomIn);
    column->addLayout(zoomRow);

    auto *previewRow = new QHBoxLayout;
    previewRow->setSpacing(12);
    // Each preview's side is part of its object name, and _sync repaints them through _previews.
    for (int side : {56, 40, 28}) {
        auto *preview = new Preview(this, side, inner);
        _previews.append(preview);
        previewRow->addWidget(preview, 0, Qt::AlignVCenter);
    }
    QLabel *hint = pageLabel(
        doz::tr("Kéo để đặt ảnh, chụm hoặc cuộn để phóng to"),
        {.type = {12.5}, .role = &DozPalette::muted, .wrap = true, .key = QStringLiteral("crop-hint")}, inner);
    // Room for two lines of text, so a long translation cannot push the buttons down.
    hint->setMaximumHeight(hint->fontMetrics().lineSpacing() * 2 + 2);
    previewRow->addWidget(hint, 1);
    column->addLayout(previewRow);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    auto *cancelButton = new DozButton(DozButton::Kind::text, doz::tr("Huỷ"), inner);
    cancelButton->setObjectName(QStringLiteral("crop-cancel"));
    cancelButton->setFixedHeight(48);
    connect(cancelButton, &QAbstractButton::clicked, this, &AvatarCropper::cancel);
    _accept = new DozButton(DozButton::Kind::filled, doz::tr("Dùng ảnh này"), inner);
    _accept->setObjectName(QStringLiteral("crop-done"));
    _accept->setFixedHeight(48);
    QFont acceptFont = _accept->font();
    acceptFont.setWeight(QFont::Bold);
    _accept->setFont(acceptFont);
    connect(_accept, &QAbstractButton::clicked, this, &AvatarCropper::accept);
    buttons->addWidget(cancelButton, 1);
    buttons->addWidget(_accept, 1);
    column->addLayout(buttons);
    contentColumn->addWidget(_controls);
    bodyColumn->addWidget(_content, 1);
    outer->addWidget(body, 1);

    // Puts the widgets in the waiting state before _open starts. A QCoro task runs at once up to
    // its first co_await, so a refused picture calls _sync again while still inside this
    // constructor: every widget must exist by now, and a caller has to read the state rather than
    // wait for stateChanged.
    _sync();
    detach(_open(QPointer<AvatarCropper>(this), _bytes), "avatar cropper open");
}

AvatarCropper::~AvatarCropper() = default;

QWidget *AvatarCropper::stage() const
{
    return _stage;
}

QCoro::Task<> AvatarCropper::_open(QPointer<AvatarCropper> self, QByteArray bytes)
{
    const CropOpening opening = checkCropPicture(bytes);
    // Either finding ends the opening here, before a decode is paid for. self needs no test yet,
    // because nothing has been awaited.
    if (opening.tooBigMp || opening.damaged) {
        self->_state.tooBig = opening.tooBigMp;
        self->_state.failed = opening.damaged;
        self->_settled = true;
        self->_sync();
        co_return;
    }
    // The worker gets its own copy of the byte array, implicitly shared and so cheap; the
    // coroutine still needs its own for the header and the row check.
    auto decoding = poolJob<QImage>([bytes] { return decodeCropPicture(bytes); }, cropPicturePool());
    QImage picture = co_await decoding;
    if (!self)
        co_return;
    const std::optional<PictureHeader> header = pictureHeader(bytes);
    // Only a JPEG is tested for missing rows. One found cut short is replaced by a null image and
    // so ends in the same failed state as a decode that gave nothing.
    if (!picture.isNull() && header && header->kind == QLatin1String("jpeg")) {
        auto checking = _rowsMissing(picture, bytes);
        const bool cut = co_await std::move(checking);
        if (!self)
            co_return;
        if (cut)
            picture = QImage();
    }
    if (picture.isNull()) {
        self->_state.failed = true;
    } else {
        // The move comes first, so the frame must take its size from the state; the local picture
        // is empty after it.
        self->_state.picture = std::move(picture);
        self->_state.frame = CropFrame{self->_state.picture.size(), 1.0, {}};
    }
    self->_settled = true;
    self->_sync();
}

// The tests are ranked so that exactly one of the four parts shows: too big, then failed, then the
// ring while no picture is there, else the content. Call it after each change of _state, as the
// widgets do not follow by themselves.
void AvatarCropper::_sync()
{
    const bool shown = !_state.picture.isNull();
    _tooBig->setVisible(bool(_state.tooBig));
    if (_state.tooBig)
        _tooBig->setText(doz::trf("Ảnh lớn quá (tối đa {n} megapixel); hãy chọn ảnh nhỏ hơn.",
                                  {{QStringLiteral("n"), *_state.tooBig}}));
    _failed->setVisible(!_state.tooBig && _state.failed);
    _ring->setVisible(!_state.tooBig && !_state.failed && !shown);
    _content->setVisible(!_state.tooBig && !_state.failed && shown);
    _accept->setEnabled(shown && !_state.busy);
    _accept->setBusy(_state.busy);
    if (shown) {
        // Without the blocker the slider would report its rounded value back as a move: a zoom of
        // 1.2537 is shown as 125.
        const QSignalBlocker quiet(_slider);
        _slider->setValue(int(std::lround(_state.frame.zoom * kSliderSteps)));
    }
    _stage->update();
    for (Preview *preview : _previews)
        preview->update();
    emit stateChanged();
}

void AvatarCropper::setZoom(double zoom, QPointF around)
{
    // Keys reach the page even while the ring or a message shows, so the missing picture is caught
    // here and not by hidden controls.
    if (_state.picture.isNull())
        return;
    _state.frame.setZoom(zoom, around);
    _sync();
}

void AvatarCropper::moveBy(QPointF delta)
{
    if (_state.picture.isNull())
        return;
    _state.frame.moveBy(delta);
    _sync();
}

double AvatarCropper::diameter() const
{
    // Leaves 24 pixels on either side of the circle: a stage of 400 × 300 gives 252. The floor of
    // 80 matches the stage's minimum of 128 and keeps the divisions by the diameter away from
    // zero.
    return std::max(std::min(_stage->width(), _stage->height()) - 48.0, 80.0);
}

QPointF AvatarCropper::circleCentre() const
{
    return QPointF(_stage->width() / 2.0, _stage->height() / 2.0);
}

QPointF AvatarCropper::inDiameters(QPointF stagePoint) const
{
    return (stagePoint - circleCentre()) / diameter();
}

// Keeps the zoom, the offset and the point at the start; each gestureUpdate is worked out from
// these three, so it must not run without a gestureStart before it.
void AvatarCropper::gestureStart(QPointF focal)
{
    _state.startZoom = _state.frame.zoom;
    _state.startOffset = _state.frame.offset;
    _state.startFocal = focal;
}

void AvatarCropper::gestureUpdate(QPointF focal, double scale)
{
    if (_state.picture.isNull())
        return;
    const double d = diameter();
    // Clamped before the offset is worked out, so the offset grows by the zoom really applied and
    // a pinch past the limit does not make the picture drift.
    const double zoom = std::clamp(_state.startZoom * scale, CropFrame::kMinZoom, CropFrame::kMaxZoom);
    const QPointF anchor = (_state.startFocal - circleCentre()) / d;
    _state.frame.zoom = zoom;
    // The first part scales around the starting point, the second follows the fingers or the
    // pointer. In a plain drag the ratio is 1, so 30 pixels under a circle of 300 add 0.1 to the
    // offset.
    _state.frame.offset = anchor + (_state.startOffset - anchor) * (zoom / _state.startZoom)
                          + (focal - _state.startFocal) / d;
    // The fields are written directly here, not through setZoom or moveBy, so the limits have to
    // be applied by hand.
    _state.frame._clamp();
    _sync();
}

void AvatarCropper::accept()
{
    // The Enter key comes here without passing the button, so its disabled state is not enough; a
    // second accept while rendering is refused too.
    if (_state.picture.isNull() || _state.busy || _closed)
        return;
    detach(_done(QPointer<AvatarCropper>(this)), "avatar cropper done");
}

QCoro::Task<> AvatarCropper::_done(QPointer<AvatarCropper> self)
{
    // Set before the first co_await, so no second rendering can start. The square is also fixed
    // now, and moves made during the rendering do not change the result.
    self->_state.busy = true;
    self->_sync();
    const QRectF square = self->_state.frame.cropRect();
    const int size = cropOutputSize(square);
    auto rendering = poolJob<QByteArray>(
        [picture = self->_state.picture, square, size] { return renderSquare(picture, square, size); },
        cropPicturePool());
    QByteArray png;
    try {
        png = co_await rendering;
    } catch (const std::exception &) {
        // An exception from the worker is treated like a failed save: both leave an empty array
        // and take the retry path below.
        png.clear();
    }
    if (!self)
        co_return;
    if (png.isEmpty()) {
        // The page stays usable: the user may try again or pick another picture.
        self->_state.busy = false;
        self->_sync();
        co_return;
    }
    self->_close(QVariant::fromValue(AvatarCrop{png}));
}

// Works during a rendering as well: if the page still exists when the PNG arrives, _close finds
// _closed set and drops it.
void AvatarCropper::cancel()
{
    _close({});
}

void AvatarCropper::_close(const QVariant &result)
{
    if (_closed)
        return;
    // Set before the signal, so a listener that calls cancel() or accept() in return does nothing.
    // An invalid result means the user cancelled.
    _closed = true;
    emit closed(result);
    if (DialogRoute *dialog = DialogRoute::of(this))
        dialog->pop(result);
    else if (Route *route = Route::of(this); route && route->navigator() && route->isCurrent())
        route->navigator()->pop(result);
}

void AvatarCropper::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Left:
        // The arrows move the circle over the picture, so the picture itself goes the other way:
        // Left pushes it to the right.
        moveBy({kKeyMove, 0});
        break;
    case Qt::Key_Right:
        moveBy({-kKeyMove, 0});
        break;
    case Qt::Key_Up:
        moveBy({0, kKeyMove});
        break;
    case Qt::Key_Down:
        moveBy({0, -kKeyMove});
        break;
    // Plus shares its key with the equals sign on many layouts, so zooming in needs no Shift.
    case Qt::Key_Equal:
    case Qt::Key_Plus:
        setZoom(_state.frame.zoom * kKeyZoom);
        break;
    case Qt::Key_Minus:
        setZoom(_state.frame.zoom / kKeyZoom);
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        accept();
        break;
    case Qt::Key_Escape:
        cancel();
        break;
    default:
        QWidget::keyPressEvent(event);
        // Returns before the accept below, leaving it to the base class whether the key goes on to
        // the parent.
        return;
    }
    event->accept();
}

void AvatarCropper::mousePressEvent(QMouseEvent *event)
{
    // The claim is asked for only on the Back button; when it is not granted, the press takes the
    // ordinary path.
    if (event->button() == Qt::BackButton && claimOverlayMouseBack(*event)) {
        event->accept();
        cancel();
        return;
    }
    QWidget::mousePressEvent(event);
}

void AvatarCropper::paintEvent(QPaintEvent *)
{
    const DozPalette &palette = DozPalette::of(this);
    QPainter p(this);
    p.fillRect(rect(), rgba(cropBackground(palette)));
    // The bar sits several parents down and does not fill its own background, so its rectangle is
    // mapped to page coordinates and painted from here.
    if (_content->isVisible()) {
        // The control bar's card surface.
        const QRect bar(_controls->mapTo(this, QPoint()), _controls->size());
        p.fillRect(bar, rgba(palette.panelHigh));
    }
}

void AvatarCropper::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The page takes the keys when it opens.
    setFocus(Qt::OtherFocusReason);
}

} // namespace doz
