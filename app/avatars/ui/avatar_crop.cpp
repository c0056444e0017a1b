/*
 * Turns the bytes of a picked picture into a square PNG. The header checks come first, then a
 * decode bounded by kCropDecodeSide, then, for a JPEG, the judgement whether rows are missing.
 * CropFrame keeps zoom and offset in units of the circle, so the geometry does not depend on the
 * widget's size, and its cropRect gives the square that renderSquare draws.
 */
#include "avatars/ui/avatar_crop.h"

#include "base/pool_job.h"
#include "media/picture_size.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImageReader>
#include <QPainter>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>
#include <cmath>

namespace doz {

CropOpening checkCropPicture(const QByteArray &bytes)
{
    CropOpening opening;
    // Without a readable header the limit is skipped and pictureIntact alone decides. The product
    // is taken in 64 bits, since large sides would overflow an int. A JPEG of 12000 × 10000 is
    // exactly at the limit and passes; 12001 × 10000 is refused with tooBigMp 120.
    if (const std::optional<PictureHeader> header = pictureHeader(bytes)) {
        const qint64 limit = header->kind == QLatin1String("jpeg") ? kCropJpegLimit : kCropOtherLimit;
        if (qint64(header->width) * qint64(header->height) > limit) {
            opening.tooBigMp = int(limit / 1'000'000);
            return opening;
        }
    }
    opening.damaged = !pictureIntact(bytes);
    return opening;
}

QSize cropDecodeSize(const QSize &size)
{
    const int larger = std::max(size.width(), size.height());
    if (larger <= kCropDecodeSide)
        return size;
    // 6000 × 4000 gives a scale of 0.512 and so 3072 × 2048. The lower bound of 1 keeps a very
    // thin picture from rounding to an empty side: 10000 × 1 becomes 3072 × 1.
    const double scale = double(kCropDecodeSide) / larger;
    return QSize(std::max(1, int(std::lround(size.width() * scale))),
                 std::max(1, int(std::lround(size.height() * scale))));
}

QImage decodeCropPicture(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    // The decoder learns the target first, so a big JPEG is decoded at a fraction of its size.
    if (size.isValid())
        reader.setScaledSize(cropDecodeSize(size));
    QImage picture = reader.read();
    if (picture.isNull())
        return {};
    // A decoder that ignored the target (or a header that lied) is brought down here.
    if (std::max(picture.width(), picture.height()) > kCropDecodeSide)
        picture = picture.scaled(cropDecodeSize(picture.size()), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return picture;
}

QThreadPool *cropPicturePool()
{
    // Owned by the application, so its threads are joined before the process ends.
    static QPointer<QThreadPool> pool;
    // The QPointer turns null when the application object deletes the pool, so a later application
    // object gets a fresh one instead of a dangling pointer.
    if (!pool) {
        pool = new QThreadPool(QCoreApplication::instance());
        pool->setMaxThreadCount(2);
    }
    return pool;
}

GreyEdges greyEdges(const QImage &picture)
{
    constexpr int side = 64;
    if (picture.isNull())
        return {};
    // Nearest-neighbour scaling copies pixels unchanged; a smooth filter would blend the grey with
    // its neighbours and the exact test for 128 would miss it.
    const QImage thumb = picture.scaled(side, side, Qt::IgnoreAspectRatio, Qt::FastTransformation)
                             .convertToFormat(QImage::Format_RGBA8888);
    const auto grey = [&thumb](int x, int y) {
        const uchar *p = thumb.constScanLine(y) + 4 * x;
        return p[0] == 128 && p[1] == 128 && p[2] == 128 && p[3] == 255;
    };
    // Line i from a side inward: the bottom row, the top row, the right column, the left column.
    const auto greyOn = [&](int sideIndex, int line) {
        int count = 0;
        for (int i = 0; i < side; ++i) {
            switch (sideIndex) {
            case 0:
                count += grey(i, side - 1 - line);
                break;
            case 1:
                count += grey(i, line);
                break;
            case 2:
                count += grey(side - 1 - line, i);
                break;
            default:
                count += grey(line, i);
                break;
            }
        }
        return count;
    };
    GreyEdges edges;
    for (int s = 0; s < 4; ++s) {
        edges.outermost = std::max(edges.outermost, greyOn(s, 0));
        int whole = 0;
        // The bound stops a picture that is grey throughout at 64 lines, the value
        // judgeRowsMissing takes as grey on purpose.
        while (whole < side && greyOn(s, whole) == side)
            ++whole;
        edges.lines = std::max(edges.lines, whole);
    }
    return edges;
}

bool judgeRowsMissing(const GreyEdges &edges, const std::optional<bool> &scanShort)
{
    // Half of the 64 thumbnail pixels on some outermost line must be grey before anything else
    // counts. With no answer from the scan, 20 whole lines mean rows are missing, 10 or 64 do not.
    if (edges.outermost < 32)
        return false;
    if (scanShort)
        return *scanShort;
    // A decoder fills what it never got with this grey; a picture grey through and through is
    // more likely grey on purpose.
    return edges.lines >= 16 && edges.lines < 64;
}

// The parameters are taken by value because the coroutine still needs them after its caller has
// moved on. A picture without grey edges returns before any worker is started.
QCoro::Task<bool> _rowsMissing(QImage picture, QByteArray bytes)
{
    const GreyEdges edges = greyEdges(picture);
    if (edges.outermost < 32)
        co_return false;
    auto scan = poolJob<std::optional<bool>>([bytes = std::move(bytes)] { return jpegScanShort(bytes); });
    const std::optional<bool> answer = co_await scan;
    co_return judgeRowsMissing(edges, answer);
}

// The square moves against the offset, as a picture pushed right shows more of its left. For 4000
// × 3000 at zoom 2 and offset (0.25, 0), the side is 1500, the centre (1625, 1500) and the top
// left corner (875, 750).
QRectF CropFrame::cropRect() const
{
    const double m = std::min(picture.width(), picture.height());
    const double side = m / zoom;
    const QPointF centre = QPointF(picture.width() / 2.0, picture.height() / 2.0) - offset * side;
    return QRectF(centre.x() - side / 2, centre.y() - side / 2, side, side);
}

void CropFrame::_clamp()
{
    const double m = std::min(picture.width(), picture.height());
    if (m <= 0) {
        offset = {};
        return;
    }
    // Half of what the drawn picture exceeds the circle by, in diameters: 4000 × 3000 at zoom 1
    // may move 0.167 sideways and not at all up or down. The floor of 0 keeps the bounds of
    // std::clamp in order.
    const double a = std::max((picture.width() * zoom / m - 1) / 2, 0.0);
    const double b = std::max((picture.height() * zoom / m - 1) / 2, 0.0);
    offset = QPointF(std::clamp(offset.x(), -a, a), std::clamp(offset.y(), -b, b));
}

void CropFrame::setZoom(double value, QPointF around)
{
    const double next = std::clamp(value, kMinZoom, kMaxZoom);
    // Needs the old zoom, so zoom is assigned afterwards. From zoom 1 to 2 around (0.2, 0), an
    // offset of 0 becomes -0.2. The clamp that follows may still shift the point near the
    // picture's edge.
    offset = around + (offset - around) * (next / zoom);
    zoom = next;
    _clamp();
}

void CropFrame::moveBy(QPointF delta)
{
    offset += delta;
    _clamp();
}

// A square of 40 pixels is enlarged to 64, one of 500.4 gives 500 and one of 3000 is reduced to
// 1024.
int cropOutputSize(const QRectF &square)
{
    return std::clamp(int(std::lround(square.width())), 64, 1024);
}

QByteArray renderSquare(const QImage &picture, const QRectF &square, int size)
{
    QImage canvas(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, so they are cleared before drawing.
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawImage(QRectF(0, 0, size, size), picture, square);
    painter.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!canvas.save(&buffer, "PNG"))
        return {};
    return png;
}

} // namespace doz
