#pragma once

// What the avatar cropper does apart from its page: the checks and the decode of a picked picture,
// the judgement of a JPEG cut short, the geometry of the picture under the round frame, and the
// rendering of the chosen square. Everything here but the geometry may run on a worker.

#include <QByteArray>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

class QThreadPool;

namespace doz {

// What the user accepts: the square as PNG, always named "avatar.png".
struct AvatarCrop {
    QByteArray bytes;
    QString name = QStringLiteral("avatar.png");
};

// Pixel limits checked on the header before anything decodes: JPEG files are cheap to decode at a
// reduced size, every other format pays for its whole size.
inline constexpr qint64 kCropJpegLimit = 120'000'000;
inline constexpr qint64 kCropOtherLimit = 36'000'000;
// The longer side a picture is decoded at, at most.
inline constexpr int kCropDecodeSide = 3072;

// The outcome of opening a picture: too big (the limit in megapixels) or damaged before any decode,
// else the decoded picture (null when it failed).
struct CropOpening {
    std::optional<int> tooBigMp;
    bool damaged = false;
};
// The header checks; nothing decodes.
CropOpening checkCropPicture(const QByteArray &bytes);
// The size a picture of that size is decoded at.
QSize cropDecodeSize(const QSize &size);
// Decodes the first frame at cropDecodeSize, asking the decoder for that size before it reads
// pixels; a null image when it fails. Any thread.
QImage decodeCropPicture(const QByteArray &bytes);
// The threads the cropper decodes and renders on. They are not the global pool's, so Qt's smooth
// scaling of the decoded picture may still spread over the global pool.
QThreadPool *cropPicturePool();

// The grey edges of a decoded JPEG, read from a 64 × 64 nearest-neighbour thumbnail: the most grey
// pixels (exactly 128, 128, 128, opaque) on any side's outermost line, and the most whole grey
// lines from any side inward.
struct GreyEdges {
    int outermost = 0;
    int lines = 0;
};
GreyEdges greyEdges(const QImage &picture);
// Cut short? Without grey edges the picture is whole; else the scan check's answer stands; when it
// cannot tell, 16 to 63 whole grey lines mean cut short.
bool judgeRowsMissing(const GreyEdges &edges, const std::optional<bool> &scanShort);
// The whole check: the thumbnail here, the scan check (only when the edges are grey) on a
// short-lived worker with its own copy of the bytes.
QCoro::Task<bool> _rowsMissing(QImage picture, QByteArray bytes);

// The picture under the frame. Offsets are in circle diameters (x to the right); the zoom stays
// within 1 to 6; at zoom 1 the circle spans the picture's shorter side.
struct CropFrame {
    static constexpr double kMinZoom = 1.0;
    static constexpr double kMaxZoom = 6.0;

    QSize picture;
    double zoom = 1.0;
    QPointF offset;

    // The square under the circle, in picture pixels.
    QRectF cropRect() const;
    // Keeps the circle inside the picture.
    void _clamp();
    // around: a point in diameters from the circle's centre that stays where it is on screen.
    void setZoom(double value, QPointF around = {});
    void moveBy(QPointF delta);
};

// The output side for a crop square: its side rounded, within 64 to 1024.
int cropOutputSize(const QRectF &square);
// The square part of the picture drawn into size × size with smooth filtering, as PNG.
QByteArray renderSquare(const QImage &picture, const QRectF &square, int size);

} // namespace doz
