/*
 * Keeps one backdrop, picture tile and shield per picture and slides them sideways to follow the
 * position of a PageTrack. When the track reports a new page, _pageChanged stores it in _at, which
 * the controls, the wheel and the drags read. Zoom and pan are one QTransform per picture, and a
 * transform change moves tile, shield and the zoomed flag together. Closing goes through dismiss,
 * while the destructor covers a window that dies first; closed is emitted once in both cases, and
 * the coroutine in showPictureViewer waits for it.
 */
#include "media/ui/picture_viewer.h"

#include "base/detach.h"
#include "l10n/l10n.h"
#include "widgets/open_link.h"
#include "widgets/display_settings.h"
#include "widgets/back_claim.h"
#include "widgets/controls/answer.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/motion.h"
#include "widgets/open_link.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>
#include <QVariant>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <functional>

namespace doz {

bool pictureSwipeToClose()
{
    return false;
}

QCoro::Task<> showPictureViewer(QWidget *context, QList<AlbumPicture> pictures, int start, QString keyPrefix,
                                QString viewerKeyPrefix)
{
    QWidget *window = context ? context->window() : nullptr;
    if (!window || pictures.isEmpty())
        co_return;
    // The window owns the viewer as its parent, and the viewer deletes itself after closing, so
    // the coroutine holds a pointer that turns null instead of dangling.
    QPointer<PictureViewer> viewer = new PictureViewer(window, std::move(pictures), start, keyPrefix, viewerKeyPrefix);
    std::function<void(std::function<void(QVariant)>)> subscribe = [viewer](std::function<void(QVariant)> give) {
        // A viewer that has already closed will not emit closed again, so the answer is given at
        // once; connecting here instead would leave the caller waiting for good.
        if (!viewer || !viewer->isOpen()) {
            give({});
            return;
        }
        // The viewer is also the context of the connection, which still works when closed is
        // emitted from its destructor, because the QObject part is torn down after that.
        QObject::connect(viewer, &PictureViewer::closed, viewer, [give] { give({}); });
    };
    auto closing = awaitResult(std::move(subscribe));
    co_await closing;
}

namespace {

// A round tonal button of the top row: an icon, or an icon and a label.
class ViewerButton : public QAbstractButton {
public:
    using Paint = std::function<void(QPainter &, const QRectF &iconBox)>;
    // The label is fixed for the button's life, so font and size are settled here once; without a
    // label the tip also serves as the accessible name.
    ViewerButton(Paint paint, const QString &tip, const QString &label, QWidget *parent)
        : QAbstractButton(parent), _paint(std::move(paint)), _label(label)
    {
        setToolTip(tip);
        setAccessibleName(label.isEmpty() ? tip : label);
        setText(label);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus); // the keys stay with the viewer
        QFont f = font();
        f.setPixelSize(14);
        f.setWeight(QFont::DemiBold);
        setFont(f);
        // Must follow setFont, since sizeHint measures the label with the button's own font.
        setFixedSize(sizeHint());
    }
    QSize sizeHint() const override
    {
        if (_label.isEmpty())
            return {40, 40};
        // Padding, icon, gap, text and padding: a label 50 px wide gives 16 + 20 + 6 + 50 + 16 =
        // 108 px.
        return {16 + 20 + 6 + QFontMetrics(font()).horizontalAdvance(_label) + 16, 40};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // Pressed wins over hovered, and both are lighter than the resting fill.
        painter.setBrush(QColor(255, 255, 255, isDown() ? 70 : underMouse() ? 52 : 36));
        painter.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
        if (_label.isEmpty()) {
            _paint(painter, QRectF(8, 8, 24, 24));
            return;
        }
        _paint(painter, QRectF(14, 10, 20, 20));
        painter.setPen(Qt::white);
        // For the 108 px button the text box is 56 px wide from x 40, a little more than the 50 px
        // measured, so rounding does not cut the last letter.
        painter.drawText(QRectF(40, 0, width() - 52, height()), Qt::AlignVCenter | Qt::AlignLeft, _label);
    }

private:
    Paint _paint;
    QString _label;
};

// Waiting counts as downloading too, so a queued download can be cancelled; a picture without a
// progress source never counts.
bool downloading(const AlbumPicture &picture)
{
    if (!picture.progress)
        return false;
    const DownloadPhase phase = picture.progress->value().phase;
    return phase == DownloadPhase::waiting || phase == DownloadPhase::running;
}

// The lengths of the two transformed unit vectors, of which the larger is taken. Translation plays
// no part, so a picture zoomed to 2 and panned anywhere still gives 2.
double largestScale(const QTransform &t)
{
    return std::max(std::hypot(t.m11(), t.m12()), std::hypot(t.m21(), t.m22()));
}

} // namespace

// The initialisers rely on the order of the fields in the class: _pictures is filled before _at is
// clamped against its size, and _at before the track starts on it. With three pictures a start of
// 7 becomes 2 and -1 becomes 0.
PictureViewer::PictureViewer(QWidget *window, QList<AlbumPicture> pictures, int start, QString keyPrefix,
                             QString viewerKeyPrefix)
    : QWidget(window), _pictures(std::move(pictures)), _keyPrefix(std::move(keyPrefix)),
      _viewerKeyPrefix(std::move(viewerKeyPrefix)), _at(std::clamp(start, 0, std::max(0, int(_pictures.size()) - 1))),
      _pages(std::make_unique<PageTrack>(_at, kGoMs)), _previousFocus(QApplication::focusWidget()),
      _controlsMotion(std::make_unique<Motion>(kControlsMs))
{
    setObjectName(_keyPrefix + QStringLiteral("-viewer"));
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::StrongFocus);
    _pages->setCount(count());
    // Default QTransforms are identities, so the pictures start unzoomed and unpanned.
    _transforms = QList<QTransform>(count());
    connect(_pages.get(), &PageTrack::moved, this, [this] { _placePages(); });
    connect(_pages.get(), &PageTrack::pageChanged, this, &PictureViewer::_pageChanged);

    // Twice the window's width in device pixels, which leaves detail for zooming: a window 1000
    // wide at a ratio of 1.5 asks for 3000. It is worked out once and does not follow later
    // resizes.
    const int px = int(std::lround(window->width() * window->devicePixelRatioF() * 2));
    for (int i = 0; i < count(); ++i) {
        Page page;
        page.backdrop = new QWidget(this);
        page.backdrop->setObjectName(_viewerKeyPrefix + QStringLiteral("-backdrop"));
        PictureTileOptions options;
        options.fit = PictureFit::contain;
        options.errorSize = QSize(320, 220);
        if (_pictures[i].site)
            options.site = siteHost(*_pictures[i].site);
        QPointer<PictureViewer> self(this);
        // The guard makes a call that arrives after the viewer's deletion do nothing.
        options.onGone = [self] {
            if (self)
                self->_closeGone();
        };
        page.tile = new PictureTile(_pictures[i], px, options, page.backdrop);
        // The mouse passes through the tile to the backdrop, a plain QWidget that ignores presses,
        // and so on up to the viewer, which handles clicks, drags and the wheel for all pages.
        page.tile->setAttribute(Qt::WA_TransparentForMouseEvents);
        page.shield = new QWidget(page.backdrop);
        page.shield->setObjectName(_viewerKeyPrefix + QStringLiteral("-shield"));
        page.shield->setAttribute(Qt::WA_TransparentForMouseEvents);
        // _shownRect depends on the phase (picture, failure box or loading box), so the shield has
        // to be fitted again whenever it changes.
        connect(page.tile, &PictureTile::phaseChanged, this, [this, i] { _placeShield(i); });
        _pageViews.append(page);
    }

    _left = new AlbumArrow(true, this);
    _left->setObjectName(_viewerKeyPrefix + QStringLiteral("-previous"));
    connect(_left, &AlbumArrow::tapped, this, [this] { _go(_at - 1); });
    _right = new AlbumArrow(false, this);
    connect(_right, &AlbumArrow::tapped, this, [this] { _go(_at + 1); });
    _right->setObjectName(_viewerKeyPrefix + QStringLiteral("-next"));

    _buttons = new QWidget(this);
    auto *row = new QHBoxLayout(_buttons);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    const auto icon = [](PictureIcon which) {
        return [which](QPainter &p, const QRectF &box) { paintPictureIcon(p, which, box, Qt::white); };
    };
    auto *openLink = new ViewerButton(icon(PictureIcon::openInNew), doz::tr("Mở liên kết"), {}, _buttons);
    openLink->setObjectName(_keyPrefix + QStringLiteral("-viewer-open-link"));
    connect(openLink, &QAbstractButton::clicked, this, [this] { _openSite(); });
    _openLink = openLink;
    auto *cancel = new ViewerButton(icon(PictureIcon::close), doz::tr("Huỷ tải"), doz::tr("Huỷ tải"), _buttons);
    cancel->setObjectName(_keyPrefix + QStringLiteral("-viewer-cancel-download"));
    // Reads _at at the click, so one button serves whichever picture is on show.
    connect(cancel, &QAbstractButton::clicked, this, [this] {
        if (_at < count() && _pictures[_at].onCancel)
            _pictures[_at].onCancel();
    });
    _cancel = cancel;
    // The progress is read at each paint, so the same button turns from the icon to an open-ended
    // ring while waiting, then to a ring with a fraction while running. _updateControls asks for
    // the repaint.
    auto *download = new ViewerButton(
        [this](QPainter &p, const QRectF &box) {
            const AlbumPicture &picture = _pictures[_at];
            if (picture.progress) {
                const DownloadProgress progress = picture.progress->value();
                if (progress.phase == DownloadPhase::waiting) {
                    paintProgressRing(p, box, 2, Qt::white);
                    return;
                }
                if (progress.phase == DownloadPhase::running) {
                    paintProgressRing(p, box, 2, Qt::white, progress.fraction());
                    return;
                }
            }
            paintPictureIcon(p, PictureIcon::download, box, Qt::white);
        },
        doz::tr("Tải xuống"), {}, _buttons);
    download->setObjectName(_keyPrefix + QStringLiteral("-viewer-download"));
    connect(download, &QAbstractButton::clicked, this, [this] {
        if (_at < count() && _pictures[_at].onDownload)
            _pictures[_at].onDownload();
    });
    _download = download;
    auto *close = new ViewerButton(icon(PictureIcon::close), doz::tr("Đóng"), {}, _buttons);
    close->setObjectName(_viewerKeyPrefix + QStringLiteral("-close"));
    connect(close, &QAbstractButton::clicked, this, [this] { dismiss(); });
    _close = close;
    row->addWidget(openLink);
    row->addWidget(cancel);
    row->addWidget(download);
    row->addSpacing(8);
    row->addWidget(close);

    _caption = new QLabel(this);
    _caption->setObjectName(_viewerKeyPrefix + QStringLiteral("-caption"));
    _caption->setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont captionFont = _caption->font();
    captionFont.setPixelSize(13);
    _caption->setFont(captionFont);
    _caption->setStyleSheet(QStringLiteral("color: rgba(255, 255, 255, 204);"));
    _counter = new QLabel(this);
    _counter->setObjectName(_viewerKeyPrefix + QStringLiteral("-count"));
    _counter->setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont counterFont = _counter->font();
    counterFont.setPixelSize(14);
    counterFont.setWeight(QFont::DemiBold);
    _counter->setFont(counterFont);
    _counter->setStyleSheet(QStringLiteral("color: rgba(255, 255, 255, 204);"));

    _controls = {_left, _right, _buttons, _caption, _counter};
    for (QWidget *control : std::as_const(_controls)) {
        // A graphics effect belongs to a single widget, so each control gets its own. The fade
        // below casts graphicsEffect() to this type without a check, so a control added to
        // _controls needs one as well.
        auto *effect = new QGraphicsOpacityEffect(control);
        effect->setOpacity(1);
        control->setGraphicsEffect(effect);
    }
    _controlsMotion->setValue(1);
    connect(_controlsMotion.get(), &Motion::changed, this, [this](double value) {
        for (QWidget *control : std::as_const(_controls))
            static_cast<QGraphicsOpacityEffect *>(control->graphicsEffect())->setOpacity(value);
    });

    // A picture's progress can change while another is on show; _updateControls reads the current
    // picture, so such a call merely refreshes the same state.
    for (const AlbumPicture &picture : std::as_const(_pictures)) {
        if (picture.progress)
            _progressLinks.append(
                connect(picture.progress.data(), &ValueSignal::changed, this, [this] { _updateControls(); }));
    }

    // The viewer is a child without a layout, so it learns of the window's new size through this
    // filter.
    window->installEventFilter(this);
    pushPopup(this);
    _relayout();
    _updateControls();
    show();
    raise();
    // Takes the focus last; _previousFocus was stored in the initialisers, before this could
    // overwrite it.
    setFocus(Qt::PopupFocusReason);
}

// Also runs after dismiss, through its deleteLater. _closed then keeps the signal from going out a
// second time.
PictureViewer::~PictureViewer()
{
    if (QWidget *window = parentWidget())
        window->removeEventFilter(this);
    removePopup(this);
    if (!_closed) {
        _closed = true; // the window went away with the viewer open
        emit closed();
    }
}

// An open Qt popup such as a menu also counts as lying above the viewer, although it is not in the
// program's own popup list.
bool PictureViewer::current() const
{
    return !_closed && topPopup() == this && !QApplication::activePopupWidget();
}

void PictureViewer::dismiss()
{
    if (_closed)
        return;
    // Set before anything else, so a second call made while the steps below run returns at once.
    _closed = true;
    removePopup(this);
    clearFocus();
    hide();
    // The pointer is null when the earlier focus widget has been deleted in the meantime, and the
    // focus is then left alone.
    if (_previousFocus)
        _previousFocus->setFocus(Qt::PopupFocusReason);
    // Deferred, because the call often comes from the viewer's own key or mouse handler or from
    // the click of its close button, which must still return. It also keeps the viewer alive while
    // listeners handle closed.
    deleteLater();
    emit closed();
}

// Runs at opening and on each resize of the window. The shields come after the tiles, since their
// place follows from the tile's new geometry.
void PictureViewer::_relayout()
{
    if (QWidget *window = parentWidget())
        setGeometry(window->rect());
    for (int i = 0; i < _pageViews.size(); ++i) {
        _pageViews[i].backdrop->resize(size());
        _pageViews[i].tile->setGeometry(rect());
        _placeShield(i);
    }
    _placePages();
    _updateControls();
}

void PictureViewer::_placePages()
{
    const double position = _pages->position();
    for (int i = 0; i < _pageViews.size(); ++i) {
        // At position 1.25 in a viewer 800 wide, page 1 lies at -200 and page 2 at 600, both
        // visible, while page 0 at -1000 is hidden.
        const int x = int(std::lround((i - position) * width()));
        _pageViews[i].backdrop->move(x, 0);
        _pageViews[i].backdrop->setVisible(x > -width() && x < width());
    }
}

QRectF PictureViewer::_shownRect(int i) const
{
    const PictureTile *tile = _pageViews[i].tile;
    const QRectF picture = tile->pictureRect();
    if (!picture.isEmpty())
        return _transforms.value(i).mapRect(picture);
    // Without a picture the area is a centred box, for a failure the same 320 by 220 that was
    // given to the tile as errorSize. In an 800 by 600 viewer it starts at 240, 190. A click
    // inside this box does not close the viewer either.
    const QSizeF box = tile->phase() == PictureTile::Phase::failed ? QSizeF(320, 220) : QSizeF(22, 22);
    return QRectF(QPointF((width() - box.width()) / 2, (height() - box.height()) / 2), box);
}

void PictureViewer::_placeShield(int i)
{
    // Rounds outward to whole pixels, so the shield also covers the fractional edges of a zoomed
    // picture.
    _pageViews[i].shield->setGeometry(_shownRect(i).toAlignedRect());
}

// Ignores an index outside the list and an unchanged transform. A change to a picture that is not
// on show leaves the zoomed flag as it is, since _zoomChanged looks at _at.
void PictureViewer::setTransformAt(int i, const QTransform &transform)
{
    if (i < 0 || i >= count() || _transforms[i] == transform)
        return;
    _transforms[i] = transform;
    _pageViews[i].tile->setTransform(transform);
    _placeShield(i);
    _zoomChanged();
}

void PictureViewer::_zoomChanged()
{
    // The threshold lies slightly above 1, so a rounding error such as 1.0000001 does not turn
    // page drags into pans.
    const bool zoomed = largestScale(_transforms.value(_at)) >= kZoomed;
    if (zoomed == _zoomed)
        return;
    _zoomed = zoomed;
    update();
}

void PictureViewer::_go(int i)
{
    // There is no wrapping: left on the first picture asks for -1 and is dropped here. _at itself
    // changes later, when the track reports the page.
    if (i < 0 || i >= count())
        return;
    _pages->moveTo(i);
}

void PictureViewer::_pageChanged(int page)
{
    _at = page;
    // Pictures left behind come back unzoomed.
    for (int i = 0; i < count(); ++i) {
        // Resets the fields directly rather than through setTransformAt; the zoomed flag is then
        // worked out once below, after _at has its new value.
        if (i != page && !_transforms[i].isIdentity()) {
            _transforms[i] = QTransform();
            _pageViews[i].tile->setTransform(QTransform());
            _placeShield(i);
        }
    }
    _zoomChanged();
    _updateControls();
}

void PictureViewer::_closeGone()
{
    if (_closed || _closing || !isVisible() || !current())
        return;
    _closing = true;
    // Fading controls must not be clicked; a press now falls through to the viewer, which starts
    // no drag while _closing is set. Escape still closes at once.
    for (QWidget *control : std::as_const(_controls))
        control->setAttribute(Qt::WA_TransparentForMouseEvents);
    QPointer<PictureViewer> self(this);
    if (reducedMotion()) {
        _controlsMotion->setValue(0);
        dismiss();
        return;
    }
    // Escape may have dismissed the viewer during the fade: the guard covers one already deleted,
    // and _closed inside dismiss one still waiting for deletion.
    _controlsMotion->animateTo(0, kControlsMs, {}, [self] {
        if (self)
            self->dismiss();
    });
}

// Brings everything that depends on the current picture or the viewer's size up to date, so it is
// called after paging, resizing and progress changes alike.
void PictureViewer::_updateControls()
{
    if (count() == 0)
        return;
    const AlbumPicture &picture = _pictures[_at];
    const int w = width();
    const int h = height();
    const int arrowY = (h - AlbumArrow::kBox) / 2;
    _left->move(16 - AlbumArrow::kArrowMargin, arrowY);
    _right->move(w - 16 + AlbumArrow::kArrowMargin - AlbumArrow::kBox, arrowY);
    _left->setVisible(_at > 0);
    _right->setVisible(_at < count() - 1);

    _openLink->setVisible(picture.site.has_value());
    _cancel->setVisible(picture.onCancel && downloading(picture));
    _download->setVisible(bool(picture.onDownload));
    _download->update();
    // Has to follow the visibility changes: hidden buttons take no room in the row, and the
    // right-aligned position below needs the width that remains.
    _buttons->adjustSize();
    _buttons->move(w - 12 - _buttons->width(), 12);

    const bool caption = picture.caption.has_value();
    _caption->setVisible(caption);
    if (caption) {
        // Leaves 16 px on both sides, and is held at 0 for a window narrower than 32.
        const int captionWidth = std::max(0, w - 32);
        _caption->setText(_caption->fontMetrics().elidedText(*picture.caption, Qt::ElideRight, captionWidth));
        _caption->setGeometry(16, h - 14 - _caption->sizeHint().height(), captionWidth, _caption->sizeHint().height());
    }
    _counter->setVisible(count() > 1);
    if (count() > 1) {
        _counter->setText(QString::number(_at + 1) + QStringLiteral(" / ") + QString::number(count()));
        _counter->adjustSize();
        // The counter moves up to clear the caption line when there is one.
        const int bottom = caption ? 40 : 16;
        _counter->move((w - _counter->width()) / 2, h - bottom - _counter->height());
    }
    for (QWidget *control : std::as_const(_controls))
        control->raise();
}

void PictureViewer::_openSite()
{
    if (_at >= count() || !_pictures[_at].site)
        return;
    const QString site = *_pictures[_at].site;
    const QString scheme = QUrl(site).scheme().toLower();
    // Other schemes, such as file, are dropped without a message, as the address comes with the
    // picture.
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return;
    const QString shown = shownAddress(site);
    if (shown == site) {
        openLink(site);
        return;
    }
    // An address with hidden or direction characters is asked about first, as a tap in a text is.
    auto ask = [](QPointer<QWidget> context, QString site, QString shown) -> QCoro::Task<> {
        const QString message = shown + QStringLiteral("\n\n")
                                + doz::tr(
                                    "Địa chỉ có ký tự ẩn, ký tự đảo chiều chữ hoặc chữ viết từ phải sang trái (hiện "
                                    "dạng %…): nó có thể không như bạn đọc thấy.");
        // The question shows the address with its hidden characters made visible, while a yes
        // opens the address as it was received.
        const bool open = co_await confirmInApp(context.data(), doz::tr("Mở liên kết này?"), message, doz::tr("Mở"));
        if (open)
            openLink(site);
    };
    // The lambda captures nothing and takes all it needs as parameters, which are copied into the
    // coroutine's frame; the lambda object itself is gone once this function returns, with the
    // question still open.
    detach(ask(this, site, shown), "open picture site");
}

void PictureViewer::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, kBackdropAlpha));
}

void PictureViewer::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Left:
        _go(_at - 1);
        break;
    case Qt::Key_Right:
        _go(_at + 1);
        break;
    case Qt::Key_Escape:
        dismiss();
        break;
    default:
        QWidget::keyPressEvent(event);
        return;
    }
    // Arrow keys are accepted even at either end of the list, so they do not travel on to the
    // widgets underneath.
    event->accept();
}

void PictureViewer::mousePressEvent(QMouseEvent *event)
{
    event->accept();
    if (event->button() == Qt::BackButton) {
        // The order matters: the back press is claimed only when no other layer lies above the
        // viewer.
        if (current() && claimOverlayMouseBack(*event))
            dismiss();
        return;
    }
    if (event->button() != Qt::LeftButton || _closing)
        return;
    _press = event->position();
    _last = event->position();
    _paging = false;
    _panning = false;
}

void PictureViewer::mouseMoveEvent(QMouseEvent *event)
{
    event->accept();
    if (!_press)
        return;
    const QPointF at = event->position();
    // Horizontal and vertical travel are added, so a move of 5 and 4 passes the limit of 8. A
    // mostly vertical drag of an unzoomed picture starts nothing and is judged again at the next
    // move.
    if (!_paging && !_panning && (at - *_press).manhattanLength() > 8) {
        // A zoomed picture pans; otherwise a mouse drag pages like a swipe.
        if (_zoomed) {
            _panning = true;
        } else if (std::abs(at.x() - _press->x()) > std::abs(at.y() - _press->y())) {
            _paging = true;
            // Starts from the press rather than from here, so the pixels spent on reaching the
            // limit still count.
            _pages->dragStart(_press->x());
        }
    }
    if (_paging)
        _pages->dragUpdate(at.x(), width());
    if (_panning) {
        const QPointF delta = at - _last;
        // The translation is multiplied on the right and so applies after the zoom: the picture
        // follows the pointer pixel for pixel at any scale.
        setTransformAt(_at, _transforms[_at] * QTransform::fromTranslate(delta.x(), delta.y()));
    }
    _last = at;
}

void PictureViewer::mouseReleaseEvent(QMouseEvent *event)
{
    event->accept();
    if (!_press || event->button() != Qt::LeftButton)
        return;
    const QPointF at = event->position();
    _press.reset();
    // The flag is cleared as it is read, and a release that ends a drag does not go on to count as
    // a click.
    if (std::exchange(_paging, false)) {
        _pages->dragEnd(width());
        return;
    }
    if (std::exchange(_panning, false))
        return;
    // A click on the picture does nothing; beside it the viewer closes.
    if (!_shownRect(_at).contains(at))
        dismiss();
}

void PictureViewer::wheelEvent(QWheelEvent *event)
{
    event->accept();
    if (_closing || count() == 0)
        return;
    // One notch of a common wheel is 120, and finer devices send fractions: 30 gives 0.25 steps, a
    // factor of about 1.05. A purely horizontal scroll gives 0 and is left out below.
    const double steps = event->angleDelta().y() / 120.0;
    if (steps == 0)
        return;
    const QTransform now = _transforms[_at];
    const double scale = largestScale(now);
    // One step up from 5.5 would be 6.6 and is held at 6, so the factor applied below becomes 6 /
    // 5.5.
    const double to = std::clamp(scale * std::pow(1.2, steps), 1.0, kMaxScale);
    // Back at full size the pan is dropped too, so the picture returns to its place.
    if (to <= 1.0) {
        setTransformAt(_at, QTransform());
        return;
    }
    const double f = to / scale;
    const QPointF c = event->position();
    // Moves the pointer's position to the origin, scales, and moves it back, so the spot under the
    // pointer stays put. With the pointer at x 100 and a factor of 1.2, a point at 150 goes to
    // 160.
    setTransformAt(_at, now * QTransform::fromTranslate(-c.x(), -c.y()) * QTransform::fromScale(f, f)
                            * QTransform::fromTranslate(c.x(), c.y()));
}

// Only watches; the resize still reaches the window itself.
bool PictureViewer::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        _relayout();
    return QWidget::eventFilter(watched, event);
}

} // namespace doz
