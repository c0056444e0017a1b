/*
 * Finds picture links in text and shows a list of pictures as an album: pages that slide in a
 * rounded frame, joined by a counter, arrows, dots and a thumbnail strip when there are several.
 * Taps and drags go to PageTrack, which owns the position; its moved signal places the pages, and
 * its pageChanged signal sets the album's index, from which controls, dots and rings are drawn.
 * PictureTile loads and paints one picture, for a page or a thumbnail alike. LinkAlbum only turns
 * links into the pictures that PictureAlbum shows.
 */
#include "media/ui/link_album.h"

#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "files/ui/picture_decode.h"
#include "widgets/display_settings.h"
#include "widgets/controls/motion.h"
#include "widgets/rounded_picture.h"
#include "media/ui/picture_viewer.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace doz {

// ---- Links and sites ----

QStringList imageLinks(const QString &text)
{
    // A link ends at white space, an angle bracket, a parenthesis or a closing square bracket, so
    // one that is wrapped in brackets does not swallow them.
    static const QRegularExpression address(QStringLiteral("https?://[^\\s<>()\\]]+"),
                                            QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression suffix(QStringLiteral("\\.(jpe?g|png|webp|gif|avif)$"));
    QStringList found;
    QSet<QString> seen;
    for (auto it = address.globalMatch(text); it.hasNext();) {
        QString link = it.next().captured(0);
        // Punctuation at the end belongs to the sentence and not to the link: "a.png?!" is cut
        // back to "a.png".
        while (!link.isEmpty() && QStringLiteral(".,;:!?").contains(link.back()))
            link.chop(1);
        const QUrl url(link, QUrl::StrictMode);
        // Only the path is tested for a picture suffix, so a query after ".jpg" does no harm and a
        // suffix inside a query does not count. Lower case lets ".JPG" match.
        const QString path = url.isValid() ? url.path().toLower() : QString();
        if (!suffix.match(path).hasMatch() || seen.contains(link))
            continue;
        // Duplicates are recognised by the whole trimmed link, query included; the first one keeps
        // its place in the list.
        seen.insert(link);
        found.append(link);
    }
    return found;
}

QString siteHost(const QString &site)
{
    const QUrl url(site, QUrl::StrictMode);
    // Text that is no valid address, or has no host, is shown as it came.
    return url.isValid() && !url.host().isEmpty() ? url.host() : site;
}

// ---- Icons ----

void paintPictureIcon(QPainter &painter, PictureIcon icon, const QRectF &box, const QColor &colour)
{
    painter.save();
    // The icons are drawn on a grid of 24 by 24 units stretched to the box. The pen is stretched
    // with them: 2 units become 2.5 pixels in a 30-pixel box.
    painter.translate(box.topLeft());
    painter.scale(box.width() / 24.0, box.height() / 24.0);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(colour, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    switch (icon) {
    case PictureIcon::picture:
    case PictureIcon::brokenPicture: {
        painter.drawRoundedRect(QRectF(3, 4, 18, 16), 2, 2);
        painter.drawEllipse(QPointF(8.5, 9.5), 1.6, 1.6);
        QPainterPath hills;
        hills.moveTo(3, 17);
        hills.lineTo(9, 12);
        hills.lineTo(13, 15.5);
        hills.lineTo(16, 13);
        hills.lineTo(21, 17);
        painter.drawPath(hills);
        if (icon == PictureIcon::brokenPicture)
            painter.drawLine(QPointF(4, 21), QPointF(20, 3));
        break;
    }
    case PictureIcon::videoCamera:
        painter.drawRoundedRect(QRectF(2.5, 6.5, 13, 11), 2, 2);
        painter.drawPolygon(QPolygonF({QPointF(15.5, 10.5), QPointF(21.5, 7), QPointF(21.5, 17), QPointF(15.5, 13.5)}));
        break;
    case PictureIcon::chevronLeft:
        painter.drawPolyline(QPolygonF({QPointF(15, 5), QPointF(8, 12), QPointF(15, 19)}));
        break;
    case PictureIcon::chevronRight:
        painter.drawPolyline(QPolygonF({QPointF(9, 5), QPointF(16, 12), QPointF(9, 19)}));
        break;
    case PictureIcon::close:
        painter.drawLine(QPointF(6, 6), QPointF(18, 18));
        painter.drawLine(QPointF(18, 6), QPointF(6, 18));
        break;
    case PictureIcon::download:
        painter.drawLine(QPointF(12, 4), QPointF(12, 15));
        painter.drawPolyline(QPolygonF({QPointF(7, 10.5), QPointF(12, 15.5), QPointF(17, 10.5)}));
        painter.drawLine(QPointF(5, 19.5), QPointF(19, 19.5));
        break;
    case PictureIcon::openInNew:
        painter.drawPolyline(
            QPolygonF({QPointF(11, 5), QPointF(5, 5), QPointF(5, 19), QPointF(19, 19), QPointF(19, 13)}));
        painter.drawPolyline(QPolygonF({QPointF(14, 4), QPointF(20, 4), QPointF(20, 10)}));
        painter.drawLine(QPointF(20, 4), QPointF(11, 13));
        break;
    }
    painter.restore();
}

void paintProgressRing(QPainter &painter, const QRectF &box, qreal stroke, const QColor &colour,
                       std::optional<double> fraction)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The pen is centred on the ellipse, so the ring is drawn half a stroke inside the box to keep
    // its outer edge from being cut.
    const QRectF ring = box.adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
    QColor track = colour;
    track.setAlphaF(colour.alphaF() * 0.25);
    painter.setPen(QPen(track, stroke));
    painter.drawEllipse(ring);
    painter.setPen(QPen(colour, stroke, Qt::SolidLine, Qt::RoundCap));
    // Without a fraction three quarters of the ring are drawn.
    const double part = fraction ? std::clamp(*fraction, 0.0, 1.0) : 0.75;
    // Qt counts angles in sixteenths of a degree, anticlockwise from three o'clock. Starting at 90
    // * 16 and using a negative span makes the arc run clockwise from the top: a quarter is -1440.
    painter.drawArc(ring, 90 * 16, -int(std::lround(part * 360 * 16)));
    painter.restore();
}

// ---- The picture tile ----

PictureTile::PictureTile(AlbumPicture picture, int pixelWidth, PictureTileOptions options, QWidget *parent)
    : QWidget(parent), _picture(std::move(picture)), _pixelWidth(pixelWidth), _options(std::move(options))
{
    // A picture that is already there is taken inside the constructor, before anyone can connect
    // to phaseChanged, so the owner of a new tile must also look at its phase.
    _load();
}

PictureTile::~PictureTile() = default;

void PictureTile::_load()
{
    std::optional<PictureProvider> provider;
    if (_picture.imageFor)
        provider = _picture.imageFor(_pixelWidth, _options.thumb);
    // When imageFor is not set or gives nothing, the tile loads by address: the thumbnail's if one
    // is wanted and known, otherwise the full picture's.
    if (!provider) {
        const QUrl url = _options.thumb && _picture.thumbUrl ? *_picture.thumbUrl : _picture.url;
        provider = PictureProvider{{url, _picture.headers, _pixelWidth}, _picture.client};
    }
    _source = fileImage(*provider);
    // The source may have finished already, and its signal would then not come again for this
    // tile, so the result is taken at once.
    if (_source->phase() != DecodedPicture::Phase::loading) {
        _take();
        return;
    }
    connect(_source.get(), &DecodedPicture::ready, this, &PictureTile::_take);
    connect(_source.get(), &DecodedPicture::failed, this, &PictureTile::_take);
}

void PictureTile::_take()
{
    if (!_source)
        return;
    // One slot serves both signals and the direct call from _load: the outcome is read from the
    // source's phase and not from the way it was called.
    if (_source->phase() == DecodedPicture::Phase::ready) {
        _image = _source->image();
        _phase = Phase::ready;
    } else if (_source->phase() == DecodedPicture::Phase::failed) {
        _status = _source->status();
        _phase = Phase::failed;
        _failedOnce();
    }
    update();
    emit phaseChanged();
}

void PictureTile::_failedOnce()
{
    // goneWhen is asked at most once in a tile's life, even if several failures arrive.
    if (_askedGone || !_picture.goneWhen)
        return;
    _askedGone = true;
    // After the current frame, and only while the error view is still shown.
    QPointer<PictureTile> self(this);
    // The call is queued even for a failure met in the constructor, when the tile cannot be
    // visible yet; the visibility test runs when the event loop gets to it.
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (!self || !self->isVisible() || self->_phase != Phase::failed)
                return;
            // Copied first, so that calling it does not need the tile any more once goneWhen has
            // run.
            const auto onGone = self->_options.onGone;
            if (self->_picture.goneWhen(PictureLoadError{self->_status}) && onGone)
                onGone();
        },
        Qt::QueuedConnection);
}

QRectF PictureTile::pictureRect() const
{
    if (_phase != Phase::ready || _image.isNull())
        return {};
    const QSizeF box = size();
    const QSizeF picture = _image.size();
    // Cover takes the larger scale and lets the picture overhang, while the other fit takes the
    // smaller and leaves margins. A 400 by 200 picture in a 200 by 200 tile gets the rectangle
    // (-100, 0, 400, 200) for cover and (0, 50, 200, 100) otherwise.
    const qreal scale = _options.fit == PictureFit::cover
                            ? std::max(box.width() / picture.width(), box.height() / picture.height())
                            : std::min(box.width() / picture.width(), box.height() / picture.height());
    const QSizeF shown = picture * scale;
    return {QPointF((box.width() - shown.width()) / 2, (box.height() - shown.height()) / 2), shown};
}

void PictureTile::setTransform(const QTransform &transform)
{
    if (_transform == transform)
        return;
    _transform = transform;
    update();
}

QPainterPath PictureTile::_cornerShape() const
{
    QPainterPath tile;
    tile.addRect(QRectF(rect()));
    if (_options.corners <= 0)
        return tile;
    if (!_options.cornersOfParent || !parentWidget())
        return roundedShape(QRectF(rect()), _options.corners);
    // The parent's outline in the tile's own coordinates: a page moved to x = 120 sees it start at
    // -120. A sliding page is thus rounded only where it meets the frame's corners, and its inner
    // edges stay straight.
    const QRectF frame(QPointF(mapFromParent(QPoint(0, 0))), QSizeF(parentWidget()->size()));
    return roundedShape(frame, _options.corners).intersected(tile);
}

void PictureTile::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    switch (_phase) {
    case Phase::loading: {
        const int ring = _options.ring;
        paintProgressRing(painter, QRectF((width() - ring) / 2.0, (height() - ring) / 2.0, ring, ring), 2,
                          _options.mark);
        return;
    }
    case Phase::ready:
        if (_options.corners > 0) {
            // The picture fills the tile's shape as a brush: its rounded corners come out smooth.
            fillShapeWithImage(painter, _cornerShape(), _image, pictureRect(), _transform);
            return;
        }
        // The clip is set before the transform, so it stays at the tile's edges while the picture
        // moves or grows beneath it.
        painter.setClipRect(rect());
        painter.setWorldTransform(_transform, true);
        painter.drawImage(pictureRect(), _image);
        return;
    case Phase::failed:
        break;
    }
    QRectF box = rect();
    qreal radius = 0;
    painter.setPen(Qt::NoPen);
    painter.setBrush(_options.empty);
    // With an errorSize the failure is shown as a card of that size in the middle of the tile;
    // without one it fills the tile's own shape.
    if (_options.errorSize) {
        const QSizeF size = *_options.errorSize;
        box = QRectF(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size);
        radius = 14;
        painter.drawRoundedRect(box, radius, radius);
    } else {
        painter.drawPath(_cornerShape());
    }
    // From a height of 90 there is room for the large icon with the site's name under it. Lower
    // boxes, such as small thumbnails, get the small icon alone.
    const bool tall = box.height() >= 90;
    if (tall && _options.site) {
        QFont font = this->font();
        font.setPixelSize(12);
        const QFontMetricsF metrics(font);
        const qreal block = 30 + 6 + metrics.height();
        const qreal top = box.center().y() - block / 2;
        paintPictureIcon(painter, PictureIcon::brokenPicture, QRectF(box.center().x() - 15, top, 30, 30),
                         _options.mark);
        painter.setFont(font);
        painter.setPen(_options.mark);
        const QRectF line(box.left() + 12, top + 36, box.width() - 24, metrics.height());
        painter.drawText(line, Qt::AlignCenter, metrics.elidedText(*_options.site, Qt::ElideRight, line.width()));
        return;
    }
    const qreal icon = tall ? 30 : 18;
    paintPictureIcon(painter, PictureIcon::brokenPicture,
                     QRectF(box.center().x() - icon / 2, box.center().y() - icon / 2, icon, icon), _options.mark);
}

// ---- Arrow ----

AlbumArrow::AlbumArrow(bool left, QWidget *parent) : QWidget(parent), _left(left)
{
    // The widget is larger than the circle it paints by kArrowMargin on every side, and the whole
    // widget takes taps, which makes the arrow easier to hit.
    setFixedSize(kBox, kBox);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(left ? QStringLiteral("<") : QStringLiteral(">"));
}

void AlbumArrow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half pixel puts the one-pixel outline on the middle of a pixel row, where it is drawn
    // sharp.
    const QRectF circle(kArrowMargin + 0.5, kArrowMargin + 0.5, kBox - 2 * kArrowMargin - 1,
                        kBox - 2 * kArrowMargin - 1);
    painter.setPen(QPen(QColor(255, 255, 255, 56), 1));
    painter.setBrush(QColor(0, 0, 0, 115));
    painter.drawEllipse(circle);
    paintPictureIcon(painter, _left ? PictureIcon::chevronLeft : PictureIcon::chevronRight,
                     QRectF(kArrowMargin + 4, kArrowMargin + 4, 26, 26), Qt::white);
}

void AlbumArrow::mousePressEvent(QMouseEvent *event)
{
    event->accept(); // opaque to taps: nothing under the arrow sees the press
    _pressed = event->button() == Qt::LeftButton;
}

void AlbumArrow::mouseReleaseEvent(QMouseEvent *event)
{
    event->accept();
    // A tap needs the left button pressed here and released here; sliding off before the release
    // cancels it.
    const bool tap = _pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    _pressed = false;
    if (tap)
        emit tapped();
}

// ---- Pages ----

PageTrack::PageTrack(int first, qint64 durationMs, QObject *parent)
    : QObject(parent), _page(first), _position(first), _duration(durationMs),
      _motion(std::make_unique<Motion>(durationMs))
{
    // The motion runs from 0 to 1 and is mapped onto the way from _from to _target, so one motion
    // serves a step of any length.
    connect(_motion.get(), &Motion::changed, this, [this](double t) { _set(_from + (_target - _from) * t); });
}

PageTrack::~PageTrack() = default;

bool PageTrack::isMoving() const
{
    return _motion->isRunning();
}

int PageTrack::destination() const
{
    // While an animation runs, _page is only the page nearest to the current position, so the
    // target is the one to report.
    return isMoving() ? int(std::lround(_target)) : _page;
}

// Every change of position goes through here. moved is sent each time, and before the page is
// updated; pageChanged is sent only when the nearest page becomes another one, so halfway through
// a slide: 1.4 is still page 1, 1.5 is page 2.
void PageTrack::_set(double position)
{
    _position = position;
    emit moved(position);
    const int page = std::clamp(int(std::lround(position)), 0, std::max(0, _count - 1));
    if (page != _page) {
        _page = page;
        emit pageChanged(page);
    }
}

void PageTrack::moveTo(int page, bool animate)
{
    // Stopping first keeps an older animation from moving the position further. The new one starts
    // from wherever the pages are, which may be between two of them.
    _motion->stop();
    if (!animate || reducedMotion() || _position == page) {
        _set(page);
        return;
    }
    _from = _position;
    _target = page;
    // _from and _target have to be in place by now, because the handler of the motion's changed
    // signal computes with them.
    _motion->setValue(0);
    _motion->animateTo(1, _duration, easeOutCubic);
}

void PageTrack::dragStart(double x)
{
    // A drag may catch the pages in mid-slide: the animation ends and the drag goes on from that
    // position.
    _motion->stop();
    _dragging = true;
    _dragX = x;
    _dragFrom = _position;
}

void PageTrack::dragUpdate(double x, double pageWidth)
{
    if (!_dragging || pageWidth <= 0)
        return;
    // Dragging to the left moves forward: on pages 300 wide, going from x = 200 to 140 takes
    // position 1 to 1.2. The clamp holds the first and last page at the edge.
    _set(std::clamp(_dragFrom - (x - _dragX) / pageWidth, 0.0, double(std::max(0, _count - 1))));
}

void PageTrack::dragEnd(double)
{
    if (!_dragging)
        return;
    _dragging = false;
    // Started at page 1 and released at 1.25, the position rounds back to 1, but 0.25 is enough to
    // go on to page 2. At 1.15 the page slides back, and at 1.6 rounding alone gives page 2.
    const double moved = _position - _dragFrom;
    const int from = int(std::lround(_dragFrom));
    int to = int(std::lround(_position));
    // A fifth of a page is enough to turn it.
    if (to == from && std::abs(moved) >= 0.2)
        to = from + (moved > 0 ? 1 : -1);
    moveTo(std::clamp(to, 0, std::max(0, _count - 1)));
}

void PageTrack::dragCancel()
{
    if (!_dragging)
        return;
    _dragging = false;
    // A cancelled drag settles on the nearest page; the shorter way that dragEnd accepts does not
    // count here.
    moveTo(int(std::lround(_position)));
}

// ---- Album parts ----

namespace {

// Called at each paint for the frame's ground, but only when _build fills the options for a tile.
QColor albumEmpty()
{
    const DozPalette &palette = DozPalette::current();
    return palette.isLight() ? QColor::fromRgba(palette.panelHigh) : QColor::fromRgba(PictureTileOptions::kEmpty);
}

QColor albumMark()
{
    const DozPalette &palette = DozPalette::current();
    return palette.isLight() ? QColor::fromRgba(palette.muted) : QColor::fromRgba(PictureTileOptions::kMark);
}

// The counter chip: "2/5".
class AlbumChip : public QWidget {
public:
    explicit AlbumChip(QWidget *parent) : QWidget(parent)
    {
        // Clicks on the chip fall through to the frame, where they open the picture or start a
        // drag like anywhere else on the page.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        QFont f = font();
        f.setPixelSize(12);
        f.setBold(true);
        setFont(f);
    }
    void setText(const QString &text)
    {
        _text = text;
        setAccessibleName(text);
        const QFontMetrics metrics(font());
        // The chip takes its size from the text, so whoever sets the text has to place the chip
        // afterwards.
        resize(metrics.horizontalAdvance(text) + 16, metrics.height() + 6);
        update();
    }
    QString text() const { return _text; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(QPen(QColor(255, 255, 255, 46), 1));
        painter.setBrush(QColor(0, 0, 0, 128));
        painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
        painter.setPen(Qt::white);
        painter.drawText(rect(), Qt::AlignCenter, _text);
    }

private:
    QString _text;
};

// A thumbnail of the strip; a tap moves the album to its picture.
class AlbumThumb : public QWidget {
public:
    AlbumThumb(std::function<void()> onTap, QWidget *parent) : QWidget(parent), _onTap(std::move(onTap))
    {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        event->accept();
        _pressed = event->button() == Qt::LeftButton;
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        event->accept();
        // The flag is cleared before the callback runs, so the thumbnail is not touched again
        // after it.
        if (std::exchange(_pressed, false) && rect().contains(event->position().toPoint()) && _onTap)
            _onTap();
    }

private:
    std::function<void()> _onTap;
    bool _pressed = false;
};

} // namespace

// The dots under the pages: the current one long and white.
class AlbumDots : public QWidget {
public:
    // The frame becomes the parent, so the album must have created _frame before it creates the
    // dots.
    explicit AlbumDots(PictureAlbum *album) : QWidget(album->_frame), _album(album)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    static constexpr qreal kGap = 2.5;
    // One long dot of 16, the others of 6, and a gap on both sides of each: five dots take 16 + 24
    // + 25 = 65.
    static qreal widthFor(int count) { return count > 0 ? 16 + (count - 1) * 6 + count * 2 * kGap : 0; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // The new dot grows as the previous one shrinks, so the row keeps its width during the
        // change: at t = 0.25 they are 8.5 and 13.5 wide, together 22 as at rest.
        const double t = _album->_dotsMotion->value();
        qreal x = 0;
        for (int i = 0; i < _album->count(); ++i) {
            double weight = 0; // 1 for the current dot
            if (i == _album->_index)
                weight = t;
            else if (i == _album->_previousIndex)
                weight = 1 - t;
            const qreal w = 6 + 10 * weight;
            QColor colour(255, 255, 255, int(std::lround(128 + 127 * weight)));
            painter.setBrush(colour);
            painter.drawRoundedRect(QRectF(x + kGap, 0, w, 6), 3, 3);
            x += w + 2 * kGap;
        }
    }

private:
    PictureAlbum *_album;
};

// The ring and dimming over one thumbnail.
class AlbumRing : public QWidget {
public:
    AlbumRing(PictureAlbum *album, int i, QWidget *parent) : QWidget(parent), _album(album), _i(i)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const DozPalette &palette = DozPalette::current();
        // The ring keeps no state of its own: it reads the album's indexes and motion at each
        // paint, so the album must call update on it when they change.
        const double t = _album->_ringMotion->value();
        double on = 0;
        if (_i == _album->_index)
            on = t;
        else if (_i == _album->_previousIndex)
            on = 1 - t;
        // The dimming of the other thumbnails.
        QColor dim = palette.isLight() ? QColor(255, 255, 255) : QColor(0, 0, 0);
        // Dimming and ring are opposites: at on = 1 the thumbnail is clear inside a full ring, at
        // on = 0 it is half covered and has no ring.
        dim.setAlphaF(0.5 * (1 - on));
        painter.setPen(Qt::NoPen);
        painter.setBrush(dim);
        // This inset of 2 matches the place _build gives the picture inside the thumbnail, so the
        // dimming covers the picture and not the rim around it.
        painter.drawRoundedRect(QRectF(2, 2, width() - 4, height() - 4), 6, 6);
        QColor ring = palette.isLight() ? QColor::fromRgba(palette.teal) : QColor(Qt::white);
        ring.setAlphaF(on);
        painter.setPen(QPen(ring, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(1, 1, width() - 2, height() - 2), 8, 8);
    }

private:
    PictureAlbum *_album;
    int _i;
};

// ---- The album ----

PictureAlbum::PictureAlbum(QList<AlbumPicture> pictures, int width, QString keyPrefix, QString viewerKeyPrefix,
                           QWidget *parent)
    : QWidget(parent), _pictures(std::move(pictures)), _width(width), _keyPrefix(std::move(keyPrefix)),
      _viewerKeyPrefix(std::move(viewerKeyPrefix)), _track(std::make_unique<PageTrack>(0, kPageMs)),
      _dotsMotion(std::make_unique<Motion>(kDotsMs)), _ringMotion(std::make_unique<Motion>(kRingMs))
{
    // Both motions start at their end, so the first picture is marked as current from the first
    // paint, without a fade.
    _dotsMotion->setValue(1);
    _ringMotion->setValue(1);
    connect(_track.get(), &PageTrack::moved, this, [this] { _placePages(); });
    connect(_track.get(), &PageTrack::pageChanged, this, &PictureAlbum::_pageChanged);
    connect(_dotsMotion.get(), &Motion::changed, this, [this] {
        // An album with a single picture has no dots.
        if (_dots)
            _dots->update();
    });
    connect(_ringMotion.get(), &Motion::changed, this, [this] {
        for (QWidget *ring : std::as_const(_rings))
            ring->update();
    });
    _build();
}

PictureAlbum::~PictureAlbum() = default;

int PictureAlbum::frameHeight(int width)
{
    // A width of 300 gives a height of 204; 200 would give 136 and is raised to 170, and 500 would
    // give 340 and is held at 300.
    return std::clamp(int(std::lround(0.68 * width)), 170, 300);
}

QSize PictureAlbum::sizeHint() const
{
    // Must agree with _build, which fixes the widget to this size and lays the strip below the
    // frame only when there is more than one picture.
    return {_width, frameHeight(_width) + (count() > 1 ? kStripGap + kStrip : 0)};
}

void PictureAlbum::_build()
{
    for (QObject *child : children()) {
        if (child->isWidgetType())
            delete child;
    }
    _pages.clear();
    _rings.clear();
    _chip = _dots = _strip = _stripInner = nullptr;
    _left = _right = nullptr;
    // The track limits drags and page numbers by this count, so it has to be known before pages
    // are placed or turned.
    _track->setCount(count());
    setFixedSize(sizeHint());

    const int fh = frameHeight(_width);
    _frame = new QWidget(this);
    _frame->setObjectName(_keyPrefix);
    _frame->setGeometry(0, 0, _width, fh);
    // The frame paints its own rounded ground (see eventFilter) and its pages cut their corners
    // to it: both smooth, where a region mask would cut the corners pixel by pixel.
    _frame->setMouseTracking(true);
    _frame->installEventFilter(this);

    // Pictures are asked for in device pixels so that they stay sharp on dense screens: a width of
    // 300 at a ratio of 1.5 asks for 450.
    const int px = int(std::lround(_width * devicePixelRatioF()));
    for (int i = 0; i < count(); ++i) {
        PictureTileOptions options;
        options.thumb = true;
        options.empty = albumEmpty();
        options.mark = albumMark();
        options.corners = kFrameCorners;
        options.cornersOfParent = true;
        if (_pictures[i].site)
            options.site = siteHost(*_pictures[i].site);
        auto *page = new PictureTile(_pictures[i], px, options, _frame);
        page->setObjectName(_keyPrefix + QStringLiteral("-page-") + QString::number(i));
        // The pages leave the mouse to the frame, whose event filter tells taps from drags.
        page->setAttribute(Qt::WA_TransparentForMouseEvents);
        page->resize(_width, fh);
        _pages.append(page);
    }
    // For a single picture these pointers stay null, so code that uses them has to check the count
    // or the pointer first.
    if (count() > 1) {
        auto *chip = new AlbumChip(_frame);
        chip->setObjectName(_keyPrefix + QStringLiteral("-count"));
        _chip = chip;
        _left = new AlbumArrow(true, _frame);
        _right = new AlbumArrow(false, _frame);
        // _index is read at the moment of the tap. A step beyond either end is ignored by moveTo.
        connect(_left, &AlbumArrow::tapped, this, [this] { moveTo(_index - 1); });
        connect(_right, &AlbumArrow::tapped, this, [this] { moveTo(_index + 1); });
        _left->setObjectName(_keyPrefix + QStringLiteral("-previous"));
        _right->setObjectName(_keyPrefix + QStringLiteral("-next"));
        _dots = new AlbumDots(this);
        _dots->setObjectName(_keyPrefix + QStringLiteral("-dots"));

        auto *strip = new QScrollArea(this);
        strip->setFrameShape(QFrame::NoFrame);
        strip->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        strip->setGeometry(0, fh + kStripGap, _width, kStrip);
        strip->viewport()->setAutoFillBackground(false);
        _strip = strip;
        // Created without a parent because setWidget below hands it over to the scroll area.
        _stripInner = new QWidget;
        _stripInner->setAutoFillBackground(false);
        _stripInner->setFixedSize(count() * kStrip + (count() - 1) * kStripGap, kStrip);
        const int thumbPx = int(std::lround(kStrip * devicePixelRatioF()));
        for (int i = 0; i < count(); ++i) {
            auto *thumb = new AlbumThumb([this, i] { moveTo(i); }, _stripInner);
            thumb->setObjectName(_keyPrefix + QStringLiteral("-thumb-") + QString::number(i));
            thumb->setGeometry(i * (kStrip + kStripGap), 0, kStrip, kStrip);
            PictureTileOptions options;
            options.thumb = true;
            options.empty = albumEmpty();
            options.mark = albumMark();
            options.ring = 18;
            options.corners = kThumbCorners;
            // The picture is created before the ring: later siblings lie on top, and the ring has
            // to paint over the picture. Both pass the mouse through to the thumbnail that holds
            // them.
            auto *tile = new PictureTile(_pictures[i], thumbPx, options, thumb);
            tile->setAttribute(Qt::WA_TransparentForMouseEvents);
            tile->setGeometry(2, 2, kStrip - 4, kStrip - 4);
            auto *ring = new AlbumRing(this, i, thumb);
            ring->setObjectName(_keyPrefix + QStringLiteral("-thumb-ring-") + QString::number(i));
            ring->setGeometry(thumb->rect());
            _rings.append(ring);
        }
        // Set only once the inner widget has its fixed size and its thumbnails.
        strip->setWidget(_stripInner);
        // The scroll area fills what it holds; the strip stays see-through over the bubble.
        _stripInner->setAutoFillBackground(false);
    }
    _placePages();
    _placeControls();
}

void PictureAlbum::_placePages()
{
    const double position = _track->position();
    for (int i = 0; i < _pages.size(); ++i) {
        // At position 1.25 and width 400, page 1 is at -100 and page 2 at 300. Page 0 at -500 and
        // page 3 at 700 lie wholly outside and are hidden.
        const int x = int(std::lround((i - position) * _width));
        _pages[i]->move(x, 0);
        _pages[i]->setVisible(x > -_width && x < _width);
    }
}

void PictureAlbum::_placeControls()
{
    if (_frame) {
        // The count is checked first because the album may be empty. A picture that is gone cannot
        // be opened, so the cursor does not offer it.
        const bool gone = _index < count() && _pictures[_index].gone();
        _frame->setCursor(gone || count() == 0 ? Qt::ArrowCursor : Qt::PointingHandCursor);
    }
    if (count() <= 1)
        return;
    const int fh = frameHeight(_width);
    auto *chip = static_cast<AlbumChip *>(_chip);
    // The text comes before the move: it sets the chip's width, from which the distance to the
    // right edge is reckoned.
    chip->setText(QString::number(_index + 1) + QLatin1Char('/') + QString::number(count()));
    chip->move(_width - 8 - chip->width(), 8);
    const int arrowY = (fh - AlbumArrow::kBox) / 2;
    // The invisible margin is taken off, so that the painted circle and not the widget stands 6
    // pixels from the frame's edge; the right arrow mirrors this.
    _left->move(6 - AlbumArrow::kArrowMargin, arrowY);
    _right->move(_width - 6 + AlbumArrow::kArrowMargin - AlbumArrow::kBox, arrowY);
    // Each arrow shows only while the pointer is over the album and there is a page on its side.
    _left->setVisible(_hover && _index > 0);
    _right->setVisible(_hover && _index < count() - 1);
    const int dotsWidth = int(std::ceil(AlbumDots::widthFor(count())));
    _dots->setGeometry((_width - dotsWidth) / 2, fh - 8 - 6, dotsWidth, 6);
    // Pages and controls share one parent, so the controls are lifted above the pages again.
    chip->raise();
    _left->raise();
    _right->raise();
    _dots->raise();
    _dots->update();
    if (auto *strip = qobject_cast<QScrollArea *>(_strip)) {
        // The thumbnail is found by its object name, so this name must be put together exactly as
        // in _build.
        if (QWidget *thumb = _stripInner->findChild<QWidget *>(_keyPrefix + QStringLiteral("-thumb-")
                                                               + QString::number(_index)))
            strip->ensureWidgetVisible(thumb, 0, 0);
    }
}

void PictureAlbum::_pageChanged(int page)
{
    if (page == _index)
        return;
    // Both indexes are set before the motions start, because dots and rings paint from them: the
    // old page fades out as the new one fades in. A slide over several pages starts this afresh at
    // each change of page.
    _previousIndex = _index;
    _index = page;
    // With reduced motion the fades go straight to their end.
    if (reducedMotion()) {
        _dotsMotion->setValue(1);
        _ringMotion->setValue(1);
    } else {
        _dotsMotion->setValue(0);
        _dotsMotion->animateTo(1, kDotsMs);
        _ringMotion->setValue(0);
        _ringMotion->animateTo(1, kRingMs);
    }
    // Repaints the rings for the new indexes without depending on a signal from the motion;
    // _placeControls does the same for the dots.
    for (QWidget *ring : std::as_const(_rings))
        ring->update();
    _placeControls();
}

void PictureAlbum::moveTo(int i)
{
    // Numbers outside the album are ignored and not clamped, which the arrows and their index
    // arithmetic rely on.
    if (i < 0 || i >= count())
        return;
    _track->moveTo(i);
}

void PictureAlbum::showAt(int i)
{
    const int clamped = std::clamp(i, 0, std::max(0, count() - 1));
    // The index is set before the track moves, so _pageChanged finds nothing new and starts no
    // fade. Pages and controls are therefore placed here.
    _previousIndex = _index = clamped;
    _track->moveTo(clamped, false);
    _placePages();
    _placeControls();
}

void PictureAlbum::setPictures(QList<AlbumPicture> pictures)
{
    _pictures = std::move(pictures);
    // The current index is kept as far as the new list allows: at index 4, a list of three
    // pictures leaves index 2. Equal indexes leave no previous picture to fade out.
    const int clamped = std::clamp(_index, 0, std::max(0, count() - 1));
    _previousIndex = _index = clamped;
    _build();
    // After the frame the pages jump (no animation) to the kept index.
    QPointer<PictureAlbum> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (!self || !self->isVisible() || self->count() == 0)
                return;
            // The position is compared after rounding, so a track already nearest to the kept
            // index is left alone.
            if (int(std::lround(self->_track->position())) != self->_index)
                self->_track->moveTo(self->_index, false);
        },
        Qt::QueuedConnection);
}

QCoro::Task<> PictureAlbum::open(int i)
{
    if (i < 0 || i >= count())
        co_return;
    // A copy, because setPictures may replace the list while this coroutine waits in prepare.
    const AlbumPicture picture = _pictures[i];
    if (picture.gone())
        co_return;
    // The album can be destroyed during the wait, so after it the members are reached only through
    // this pointer.
    QPointer<PictureAlbum> self(this);
    if (picture.prepare) {
        const bool ready = co_await picture.prepare();
        if (!ready)
            co_return;
    }
    // Asked again after the wait: the album may have been closed or hidden, and the picture may
    // have gone in the meantime.
    if (!self || !self->isVisible() || picture.gone())
        co_return;
    co_await showPictureViewer(self, self->_pictures, i, self->_keyPrefix, self->_viewerKeyPrefix);
}

bool PictureAlbum::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != _frame)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::Paint: {
        // The ground under the pages, in the palette in force.
        QPainter painter(_frame);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(roundedShape(QRectF(_frame->rect()), kFrameCorners), albumEmpty());
        // False lets the paint event take its usual course; the pages are child widgets and are
        // painted over this ground.
        return false;
    }
    case QEvent::Enter:
        _hover = true;
        _placeControls();
        break;
    case QEvent::Leave:
        _hover = false;
        _placeControls();
        break;
    case QEvent::MouseButtonPress: {
        auto *press = static_cast<QMouseEvent *>(event);
        if (press->button() != Qt::LeftButton)
            break;
        // The press is only remembered. Whether it is a tap or a drag is decided by the moves that
        // follow, so nothing opens yet.
        _press = press->position();
        _dragged = false;
        return true;
    }
    case QEvent::MouseMove: {
        auto *move = static_cast<QMouseEvent *>(event);
        // A move counts as hovering too, so that the arrows do not depend on an Enter event alone.
        if (!_hover) {
            _hover = true;
            _placeControls();
        }
        // With one picture no drag can begin, so a left release is always a tap there.
        if (!_press || count() <= 1)
            break;
        // Up to 8 pixels sideways still count as a tap. The drag then starts from the press and
        // not from here, so the page lies exactly under the pointer: pressed at 100 and moved to
        // 109, it has shifted by 9.
        if (!_dragged && std::abs(move->position().x() - _press->x()) > 8) {
            _dragged = true;
            _track->dragStart(_press->x());
        }
        if (_dragged)
            _track->dragUpdate(move->position().x(), _width);
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto *release = static_cast<QMouseEvent *>(event);
        if (release->button() != Qt::LeftButton || !_press)
            break;
        _press.reset();
        // A drag ends by settling on a page and must not open the picture as well; only a press
        // that never became a drag goes on to the tap below.
        if (std::exchange(_dragged, false)) {
            _track->dragEnd(_width);
            return true;
        }
        if (_index < count() && !_pictures[_index].gone())
            detach(open(_index), "open album picture");
        return true;
    }
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

// ---- Link album ----

QList<AlbumPicture> LinkAlbum::picturesFor(const QStringList &links, const LinkPicture &linkPicture,
                                           QPointer<Api> client)
{
    QList<AlbumPicture> pictures;
    for (const QString &link : links) {
        // The address to load can differ from the link in the text. site keeps the link itself, so
        // a failed tile names the host the reader saw in the message.
        const auto [headers, url] = linkPicture(link);
        AlbumPicture picture;
        picture.url = url;
        picture.headers = headers;
        picture.site = link;
        picture.client = client;
        pictures.append(std::move(picture));
    }
    return pictures;
}

// The two fixed names become prefixes of the object names, such as "link-album-page-0", by which
// _placeControls also finds its thumbnails.
LinkAlbum::LinkAlbum(const QStringList &links, int width, const LinkPicture &linkPicture, QPointer<Api> client,
                     QWidget *parent)
    : PictureAlbum(picturesFor(links, linkPicture, std::move(client)), width, QStringLiteral("link-album"),
                   QStringLiteral("link-viewer"), parent)
{
}

} // namespace doz
