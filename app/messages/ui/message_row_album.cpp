// The albums of painted rows: a message's pictures (two or more) and the pictures of its text's
// links, painted as the album widget draws them at the picture on show, and the album widget
// itself laid over an album only while the pointer is over it, so that its arrows, drags and
// thumbnails page as ever; where the paging ends is what the painted frame shows afterwards.

#include "media/ui/link_album.h"
#include "messages/ui/message_list.h"
#include "messages/ui/message_row_element.h"
#include "messages/ui/message_row_elements.h"
#include "messages/ui/message_row_media.h"
#include "messages/ui/pictures.h"
#include "appearance/doz_palette.h"
#include "media/ui/picture_viewer.h"
#include "state/files.h"
#include "state/state.h"
#include "widgets/rounded_picture.h"

#include <QCursor>
#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace doz {

namespace {

// The widget album's measures.
constexpr int kAlbumFrameRadius = 12;
constexpr int kAlbumThumbRadius = 6;
constexpr qreal kAlbumDotGap = 2.5;

QColor albumRowEmpty(const DozPalette &palette)
{
    return QColor::fromRgba(palette.isLight() ? palette.panelHigh : PictureTileOptions::kEmpty);
}

QColor albumRowMark(const DozPalette &palette)
{
    return QColor::fromRgba(palette.isLight() ? palette.muted : PictureTileOptions::kMark);
}

QPainterPath albumRowRounded(const QRectF &box, qreal radius)
{
    QPainterPath path;
    path.addRoundedRect(box, radius, radius);
    return path;
}

// An image covering box, centred and cut to its rounded shape with smooth corners.
void albumRowCover(QPainter &painter, const QRectF &box, const QImage &image, qreal radius)
{
    fillShapeWithImage(painter, albumRowRounded(box, radius), image, coverTarget(box, image.size()));
}

// What a picture's place shows before and instead of the picture: a ring while it loads, the
// broken-picture mark when it failed.
void albumRowPlaceholder(QPainter &painter, const QRectF &box, bool failed, bool thumb, const DozPalette &palette)
{
    const QColor mark = albumRowMark(palette);
    if (failed) {
        const qreal icon = box.height() >= 90 ? 30 : 18;
        paintPictureIcon(painter, PictureIcon::brokenPicture,
                         QRectF(box.center().x() - icon / 2, box.center().y() - icon / 2, icon, icon), mark);
        return;
    }
    const qreal ring = thumb ? 18 : 22;
    paintProgressRing(painter, QRectF(box.center().x() - ring / 2, box.center().y() - ring / 2, ring, ring), 2, mark);
}

} // namespace

// ---- The element's albums ----

int MessageElement::albumHeight(int width, int count)
{
    return PictureAlbum::frameHeight(width) + (count > 1 ? PictureAlbum::kStripGap + PictureAlbum::kStrip : 0);
}

int MessageElement::albumCount(RowHit::Part part) const
{
    if (part == RowHit::Part::linkAlbum)
        return int(linkPictures().size());
    return album() ? int(_pictures.size()) : 0;
}

int MessageElement::albumIndex(RowHit::Part part) const
{
    return part == RowHit::Part::linkAlbum ? _linkAlbumIndex : _albumIndex;
}

void MessageElement::setAlbumIndex(RowHit::Part part, int index)
{
    // The count of the link album does not hang on whether it shows: the links are the text's.
    const int count = part == RowHit::Part::linkAlbum ? int(_links.size()) : int(_pictures.size());
    int &kept = part == RowHit::Part::linkAlbum ? _linkAlbumIndex : _albumIndex;
    const int clamped = std::clamp(index, 0, std::max(0, count - 1));
    if (clamped == kept)
        return;
    kept = clamped;
    _pictureKey = 0; // drawn again on the next paint
}

QRect MessageElement::albumThumbRect(RowHit::Part part, int index) const
{
    const int count = albumCount(part);
    const QRect box = partRect(part, 0);
    if (count < 2 || index < 0 || index >= count || box.isEmpty())
        return {};
    const int step = PictureAlbum::kStrip + PictureAlbum::kStripGap;
    // The strip scrolls just enough to show the thumbnail on show.
    const int current = albumIndex(part);
    const int offset = std::max(0, current * step + PictureAlbum::kStrip - box.width());
    const QRect strip(box.left(), box.top() + PictureAlbum::frameHeight(box.width()) + PictureAlbum::kStripGap,
                      box.width(), PictureAlbum::kStrip);
    const QRect thumb(strip.left() + index * step - offset, strip.top(), PictureAlbum::kStrip, PictureAlbum::kStrip);
    return strip.intersects(thumb) ? thumb : QRect();
}

int MessageElement::albumThumbAt(RowHit::Part part, QPoint point) const
{
    const int count = albumCount(part);
    const QRect box = partRect(part, 0);
    if (count < 2 || !box.contains(point))
        return -1;
    for (int i = 0; i < count; ++i)
        if (albumThumbRect(part, i).contains(point))
            return i;
    return -1;
}

void MessageElement::_albumHit(RowHit &hit, QPoint point) const
{
    if (hit.part == RowHit::Part::picture && album()) {
        const int thumb = albumThumbAt(RowHit::Part::picture, point);
        hit.index = thumb >= 0 ? thumb : _albumIndex;
        hit.messageId = _pictureIds.value(hit.index, hit.messageId);
    } else if (hit.part == RowHit::Part::linkAlbum) {
        const int thumb = albumThumbAt(RowHit::Part::linkAlbum, point);
        hit.index = thumb >= 0 ? thumb : _linkAlbumIndex;
    }
}

void MessageElement::_paintAlbum(QPainter &painter, const QRect &box, RowHit::Part part, const DozPalette &palette)
{
    const bool links = part == RowHit::Part::linkAlbum;
    const int count = albumCount(part);
    const int index = albumIndex(part);
    const auto imageAt = [&](int i) {
        const QList<QImage> &images = links ? _linkImages : _images;
        return i >= 0 && i < images.size() ? images[i] : QImage();
    };
    const auto failedAt = [&](int i) { return !links && _pictureFailed.value(i); };

    // The frame on the picture on show.
    const QRectF page(box.left(), box.top(), box.width(), PictureAlbum::frameHeight(box.width()));
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(albumRowRounded(page, kAlbumFrameRadius), albumRowEmpty(palette));
    if (const QImage image = imageAt(index); !image.isNull())
        albumRowCover(painter, page, image, kAlbumFrameRadius);
    else
        albumRowPlaceholder(painter, page, failedAt(index), false, palette);
    if (count > 1) {
        // The counter "2/5" in the top right corner.
        QFont font;
        font.setPixelSize(12);
        font.setBold(true);
        const QFontMetrics metrics(font);
        const QString counter = QStringLiteral("%1/%2").arg(index + 1).arg(count);
        const QRect chip(int(page.right()) - 8 - (metrics.horizontalAdvance(counter) + 16), box.top() + 8,
                         metrics.horizontalAdvance(counter) + 16, metrics.height() + 6);
        const QRectF outline = QRectF(chip).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(QPen(QColor(255, 255, 255, 46), 1));
        painter.setBrush(QColor(0, 0, 0, 128));
        painter.drawRoundedRect(outline, outline.height() / 2, outline.height() / 2);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(chip, Qt::AlignCenter, counter);
        // The dots along the bottom: the one on show long and white.
        const qreal dotsWidth = 16 + (count - 1) * 6 + count * 2 * kAlbumDotGap;
        qreal x = box.left() + (box.width() - int(std::ceil(dotsWidth))) / 2;
        const qreal y = page.bottom() - 8 - 6;
        painter.setPen(Qt::NoPen);
        for (int i = 0; i < count; ++i) {
            const bool on = i == index;
            const qreal w = on ? 16 : 6;
            painter.setBrush(QColor(255, 255, 255, on ? 255 : 128));
            painter.drawRoundedRect(QRectF(x + kAlbumDotGap, y, w, 6), 3, 3);
            x += w + 2 * kAlbumDotGap;
        }
    }
    painter.restore();
    if (count < 2)
        return;

    // The strip of thumbnails: the one on show ringed, the others dimmed.
    painter.save();
    painter.setClipRect(
        QRect(box.left(), box.top() + int(page.height()) + PictureAlbum::kStripGap, box.width(), PictureAlbum::kStrip));
    for (int i = 0; i < count; ++i) {
        const QRect thumb = albumThumbRect(part, i);
        if (thumb.isEmpty())
            continue;
        const QRectF tile = QRectF(thumb).adjusted(2, 2, -2, -2);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(albumRowRounded(tile, kAlbumThumbRadius), albumRowEmpty(palette));
        if (const QImage image = imageAt(i); !image.isNull())
            albumRowCover(painter, tile, image, kAlbumThumbRadius);
        else
            albumRowPlaceholder(painter, tile, failedAt(i), true, palette);
        if (i == index) {
            painter.setPen(QPen(palette.isLight() ? QColor::fromRgba(palette.teal) : QColor(Qt::white), 2));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(QRectF(thumb).adjusted(1, 1, -1, -1), 8, 8);
        } else {
            QColor dim = palette.isLight() ? QColor(255, 255, 255) : QColor(0, 0, 0);
            dim.setAlphaF(0.5f);
            painter.setPen(Qt::NoPen);
            painter.setBrush(dim);
            painter.drawRoundedRect(tile, kAlbumThumbRadius, kAlbumThumbRadius);
        }
    }
    painter.restore();
}

// ---- Opening an album's picture ----

QCoro::Task<> openRowAlbum(QPointer<QWidget> context, QPointer<AppState> state, QList<ChatFile> pictures, int index)
{
    if (!state || !context || index < 0 || index >= pictures.size())
        co_return;
    QList<AlbumPicture> album;
    for (const ChatFile &file : pictures)
        album.append(chatAlbumPicture(nullptr, *state, file, true));
    const AlbumPicture picture = album[index];
    if (picture.gone())
        co_return;
    if (picture.prepare) {
        const bool ready = co_await picture.prepare();
        if (!ready)
            co_return;
    }
    if (!context || !context->isVisible() || picture.gone())
        co_return;
    co_await showPictureViewer(context, std::move(album), index);
}

// ---- The album widget over a row ----

PictureAlbum *RowMedia::albumOver() const
{
    return _albumOver.view.data();
}

void RowMedia::hover(const std::shared_ptr<MessageElement> &element, const QString &key, QPoint origin, QPoint point)
{
    std::optional<bool> links; // which album lies under the point
    if (element && element->album() && element->partRect(RowHit::Part::picture).contains(point))
        links = false;
    else if (element && element->albumCount(RowHit::Part::linkAlbum) > 0
             && element->partRect(RowHit::Part::linkAlbum).contains(point))
        links = true;
    if (!links || !_viewport) {
        _dropAlbum();
        return;
    }
    if (_albumOver.view && _albumOver.key == key && _albumOver.links == *links && _albumOver.element == element.get())
        return;
    _dropAlbum();
    const RowHit::Part part = *links ? RowHit::Part::linkAlbum : RowHit::Part::picture;
    const QRect box = element->partRect(part);
    PictureAlbum *view = nullptr;
    if (*links) {
        view = new LinkAlbum(
            element->linkPictures(), box.width(),
            [this](const QString &link) { return _state.files().linkImage(link); }, _state.api, _viewport);
    } else {
        QList<AlbumPicture> pictures;
        for (const ChatFile &file : element->pictures())
            pictures.append(chatAlbumPicture(nullptr, _state, file, true));
        view = new PictureAlbum(std::move(pictures), box.width(), QStringLiteral("photo-album"),
                                QStringLiteral("viewer"), _viewport);
    }
    view->showAt(element->albumIndex(part));
    view->move(origin + box.topLeft());
    _albumOver = {view, key, *links, origin, element.get()};
    connect(&view->track(), &PageTrack::pageChanged, this,
            [this, key, links = *links](int page) { _albumPaged(key, links, page); });
    view->installEventFilter(this);
    view->show();
    view->raise();
}

bool RowMedia::eventFilter(QObject *watched, QEvent *event)
{
    // The pointer left the album widget: it goes, the painted frame shows where it stopped.
    if (watched == _albumOver.view.data() && event->type() == QEvent::Leave) {
        const QPoint at = _albumOver.view->mapFromGlobal(QCursor::pos());
        if (!_albumOver.view->rect().contains(at))
            _dropAlbum();
    }
    return QObject::eventFilter(watched, event);
}

void RowMedia::_albumPaged(const QString &key, bool links, int index)
{
    AlbumPlace &place = _albumPlaces[key];
    (links ? place.links : place.pictures) = index;
    if (_viewport && _rects.contains(key))
        _viewport->update(_rects.value(key));
}

void RowMedia::_albumPainting(MessageElement &element, const QString &key, const QRect &rect)
{
    if (const auto found = _albumPlaces.find(key); found != _albumPlaces.end()) {
        element.setAlbumIndex(RowHit::Part::picture, found->pictures);
        element.setAlbumIndex(RowHit::Part::linkAlbum, found->links);
        // Clamped to the row's pictures now.
        found->pictures = element.albumIndex(RowHit::Part::picture);
        found->links = element.albumIndex(RowHit::Part::linkAlbum);
    }
    // The row moved under the widget (the list scrolled) or was made again: the widget goes.
    if (_albumOver.view && _albumOver.key == key
        && (_albumOver.element != &element || _albumOver.origin != rect.topLeft()))
        _dropAlbum();
}

void RowMedia::_dropAlbum()
{
    PictureAlbum *view = _albumOver.view.data();
    const AlbumOver over = std::exchange(_albumOver, {});
    if (view) {
        // A page still turning ends where it was going.
        _albumPaged(over.key, over.links, view->track().destination());
        // Later: the widget may be running the very event that ends it.
        view->removeEventFilter(this);
        view->hide();
        view->deleteLater();
    }
}

// ---- The pointer over the rows ----

bool ElementRowPainter::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _viewport.data() && _codeEvent(event))
        return true;
    if (watched == _viewport.data()) {
        if (_pointerOnParts(event))
            return true;
        if (event->type() == QEvent::MouseMove) {
            const auto *move = static_cast<QMouseEvent *>(event);
            _pointerAt(move->buttons() == Qt::NoButton ? std::optional(move->position().toPoint()) : std::nullopt);
        } else if (event->type() == QEvent::Leave) {
            // Left for the album widget (a child of the viewport) keeps it.
            const PictureAlbum *over = _media->albumOver();
            if (!(over && over->geometry().contains(_viewport->mapFromGlobal(QCursor::pos()))))
                _pointerAt(std::nullopt);
        }
    }
    return QObject::eventFilter(watched, event);
}

void ElementRowPainter::_pointerAt(std::optional<QPoint> point)
{
    const ChatMessageList *list = nullptr;
    for (QWidget *up = _viewport; up && !list; up = up->parentWidget())
        list = qobject_cast<const ChatMessageList *>(up);
    const std::optional<std::pair<int, QPoint>> at = point && list
                                                         ? list->_rowPointAt(_viewport->mapToGlobal(QPointF(*point)))
                                                         : std::nullopt;
    if (!at || at->first < 0 || at->first >= list->rows().size()) {
        if (std::exchange(_lineHovered, false) && _viewport)
            _viewport->unsetCursor();
        _hoverChoices(nullptr, {});
        _media->hover(nullptr, QString(), {}, {});
        return;
    }
    const MessageRow &row = list->rows()[at->first];
    const Around around = _aroundOf(row);
    if (around.line) {
        // A line shows the click cursor only where a tap does something.
        _hoverChoices(nullptr, {});
        _media->hover(nullptr, QString(), {}, {});
        if (around.line->partAt(at->second) == QLatin1String("open"))
            _viewport->setCursor(Qt::PointingHandCursor);
        else
            _viewport->unsetCursor();
        _lineHovered = true;
        return;
    }
    if (std::exchange(_lineHovered, false))
        _viewport->unsetCursor();
    const std::shared_ptr<MessageElement> element = _elements.value(row.key());
    // Not while the screen selects: a tap on the row selects it then.
    if (!element || around.start || around.selection) {
        _hoverChoices(nullptr, {});
        _media->hover(nullptr, QString(), {}, {});
        return;
    }
    const QPoint inRow = at->second - QPoint(around.inset, 0);
    _hoverChoices(element.get(), inRow);
    _media->hover(element, row.key(), *point - inRow, inRow);
}

} // namespace doz
