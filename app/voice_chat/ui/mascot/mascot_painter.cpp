/*
 * Turns a MascotFrame into pixels in two layers. paint scales the canvas to the design square,
 * applies the frame's hop, squash and tilt, and asks the cache for a raster of body and face; a
 * missing raster is rendered from a recorded picture, and a missing picture is recorded by
 * _drawFace. The mouth and the dots then go straight onto the canvas. Pens, brushes and fixed
 * paths are shared by the process, while a cache is only pointed to and must outlive its painters.
 * An exception on this path ends in paint's catch block, which balances the canvas and raises the
 * process-wide failure flag.
 */
#include "voice_chat/ui/mascot/mascot_painter.h"

#include "base/debug_log.h"
#include "base/pending.h"

#include <QBrush>
#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPicture>

#include <algorithm>
#include <cmath>
#include <exception>
#include <numbers>
#include <stdexcept>
#include <utility>
#include <vector>

namespace doz {

namespace {

constexpr double kMascotUnits = 64;
constexpr double kMascotSmallSide = 56;
constexpr double kMascotPi = std::numbers::pi;

double mascotDegrees(double radians)
{
    return radians * 180 / kMascotPi;
}

// A few entries, least recently used first; a hit moves to the end.
template<typename K, typename V>
struct MascotLru {
    // Kept in order of use: the front is evicted next, the back was used last. A linear search is
    // enough for the two dozen entries at most that the callers allow.
    std::vector<std::pair<K, V>> items;

    // The pointer leads into the vector, so it holds only until the next find or put; callers copy
    // the value out at once.
    V *find(const K &key)
    {
        auto it = std::find_if(items.begin(), items.end(), [&](const auto &item) { return item.first == key; });
        if (it == items.end())
            return nullptr;
        // Moves the hit to the back and shifts the later items one place forward, keeping their
        // order: A B C D with a hit on B becomes A C D B.
        std::rotate(it, it + 1, items.end());
        return &items.back().second;
    }
    // Does not look for an equal key, so call it only after find has missed; otherwise the list
    // would hold duplicates. The new entry sits at the back, so with a limit of at least 1 the
    // eviction at the front cannot hit it.
    V &put(const K &key, V value, size_t limit)
    {
        items.emplace_back(key, std::move(value));
        if (items.size() > limit)
            items.erase(items.begin()); // the evicted picture or image is freed with it
        return items.back().second;
    }
};

struct MascotDotKey {
    bool small;
    double phase;
    bool operator==(const MascotDotKey &) const = default;
};

[[noreturn]] void refuseDisposedCache()
{
    throw std::logic_error("MascotPaintCache is disposed");
}

// The shared pens, brushes and paths, made once for the whole app.
struct MascotPaints {
    // Declared first because the constructor takes the mouth pens' colour from it.
    QBrush ink{QColor::fromRgba(0xFF0B1226)};
    // The pairs are indexed by a bool: 0 for normal or dark, 1 for small or light.
    std::array<QPen, 2> mouth; // normal, small
    std::array<QPen, 2> happyEye;
    QBrush white{Qt::white};
    QBrush cheek{QColor::fromRgba(0xFFF9A8D4)};
    QBrush cBody{QColor::fromRgba(0xFF8B5CF6)};
    std::array<std::array<QPen, 2>, 2> cOutline; // [light][small]
    std::array<QBrush, 2> bBody;                 // [light]
    std::array<QBrush, 2> dots;                  // [light]
    QPainterPath body;
    QPainterPath cheeks;

    MascotPaints()
    {
        for (int small = 0; small < 2; ++small) {
            // Widths are design units and shrink with the mascot, so the small variant is thicker
            // to stay visible: at a side of 40, 2.6 units give about 1.6 pixels where 1.9 would
            // give 1.2.
            mouth[small] = QPen(ink.color(), small ? 2.6 : 1.9, Qt::SolidLine, Qt::RoundCap);
            happyEye[small] = QPen(Qt::white, small ? 3.4 : 2.6, Qt::SolidLine, Qt::RoundCap);
            for (int light = 0; light < 2; ++light)
                cOutline[light][small] = QPen(light ? QColor(91, 33, 182) : QColor(196, 181, 253), small ? 2 : 1.4,
                                              Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin);
        }
        for (int light = 0; light < 2; ++light) {
            // The gradient's ends are points in design units, so the colours stay fixed to the
            // body at any size and move along with it.
            QLinearGradient gradient(QPointF(10, 9), QPointF(52, 52));
            const std::array<QRgb, 3> stops = light ? std::array<QRgb, 3>{0xFF14B8A6, 0xFF3B82F6, 0xFF7C3AED}
                                                    : std::array<QRgb, 3>{0xFF2DE0C0, 0xFF3B9BFF, 0xFF8B5CF6};
            gradient.setColorAt(0, QColor::fromRgba(stops[0]));
            gradient.setColorAt(0.48, QColor::fromRgba(stops[1]));
            gradient.setColorAt(1, QColor::fromRgba(stops[2]));
            bBody[light] = QBrush(gradient);
            dots[light] = QBrush(light ? QColor(93, 99, 108) : QColor(147, 160, 196));
        }
        // The bubble, 48 × 38 units, its tail at the lower left. Qt's angles run counter-clockwise
        // in degrees, so each clockwise sweep is negated.
        body.moveTo(21, 9);
        body.lineTo(43, 9);
        body.arcTo(QRectF(30, 9, 26, 26), 90, -90);
        body.lineTo(56, 34);
        body.arcTo(QRectF(30, 21, 26, 26), 0, -90);
        body.lineTo(29, 47);
        body.lineTo(14.6, 55.2);
        body.quadTo(12.6, 56.2, 13, 54);
        // This point lies on the next arc: a circle of radius 13 round (21, 34) at -120 degrees
        // passes (14.5, 45.3). If one is moved without the other, arcTo adds a visible connecting
        // line.
        body.lineTo(14.5, 45.3);
        body.arcTo(QRectF(8, 21, 26, 26), -120, -60);
        body.lineTo(8, 22);
        body.arcTo(QRectF(8, 9, 26, 26), -180, -90);
        body.closeSubpath();
        cheeks.addEllipse(QPointF(17.5, 33.5), 3.6, 2.2);
        cheeks.addEllipse(QPointF(46.5, 33.5), 3.6, 2.2);
    }
};

// Built by the first call. paint makes that call inside its try block, so a failure while building
// counts as a drawing failure too.
const MascotPaints &mascotPaints()
{
    static const MascotPaints shared;
    return shared;
}

QRectF mascotCircle(QPointF centre, double radius)
{
    return {centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius};
}

// An open arc of a circle, angles clockwise in radians as the design space has them.
QPainterPath mascotArc(const QRectF &box, double start, double sweep)
{
    QPainterPath path;
    // Starts the path on the arc itself; with arcTo alone a line from the origin to the arc's
    // start would be drawn as well.
    path.arcMoveTo(box, -mascotDegrees(start));
    path.arcTo(box, -mascotDegrees(start), -mascotDegrees(sweep));
    return path;
}

// Three dots hop one after another, each 0.15 of phase behind the one before. A hop lasts 0.4 and
// rises as half a sine wave to 2.4 units, so the dots peak at phases 0.2, 0.35 and 0.5.
QPainterPath makeMascotDots(bool small, double phase)
{
    QPainterPath path;
    for (int i = 0; i < 3; ++i) {
        const double a = phase - 0.15 * i;
        // The last hop ends at 0.3 + 0.4 = 0.7. Testing the phase itself as well keeps rounding in
        // a from leaving the third dot slightly raised at exactly 0.7, the phase of the resting
        // dots.
        const double lift = phase < 0.7 && a > 0 && a < 0.4 ? 2.4 * std::sin(kMascotPi * a / 0.4) : 0;
        path.addEllipse(QPointF(44 + 6 * i, 5 - lift), small ? 2.2 : 1.7, small ? 2.2 : 1.7);
    }
    return path;
}

// Keeps the log to one entry: several mascots, or several paints before the fallback takes over,
// may fail for the same reason.
bool mascotFailureReported = false;

} // namespace

// Three separate lists, so that many dot phases cannot push out the costlier rasters and pictures.
struct MascotPaintCache::Entries {
    MascotLru<MascotFaceKey, QPicture> faces;
    MascotLru<MascotRasterKey, QImage> rasters;
    MascotLru<MascotDotKey, QPainterPath> dots;
    bool disposed = false;
};

MascotPaintCache::MascotPaintCache() : d(std::make_unique<Entries>()) {}

// Defined here because unique_ptr can delete Entries only where the type is complete.
MascotPaintCache::~MascotPaintCache() = default;

// Returns the recorded face for the key and runs draw only on a miss. The entry is stored after
// the recording has ended, so a draw that throws leaves the cache as it was. QPicture shares its
// data, which makes the returned copy cheap.
QPicture MascotPaintCache::_face(const MascotFaceKey &key, const Draw &draw)
{
    if (d->disposed)
        refuseDisposedCache();
    if (QPicture *hit = d->faces.find(key))
        return *hit;
    QPicture picture;
    {
        // The inner scope ends the painter before the picture is moved into the cache; a picture
        // still being recorded would be incomplete.
        QPainter recording(&picture);
        try {
            draw(recording);
        } catch (...) {
            // Ends the recording while the picture it writes to still exists.
            recording.end();
            throw; // the half-recorded picture goes with this scope
        }
    }
    return d->faces.put(key, std::move(picture), kPictures);
}

// Renders a face for one side and pixel ratio. It goes through _face, so a change of size or
// screen replays the recorded picture as long as the small flag stays the same, and draw need not
// run again.
QImage MascotPaintCache::_raster(const MascotRasterKey &key, const Draw &draw)
{
    if (d->disposed)
        refuseDisposedCache();
    if (QImage *hit = d->rasters.find(key))
        return *hit;
    const double n = key.side * key.pixelRatio * 2;
    const QPicture face = _face(key.face, draw);
    const int pixels = int(std::ceil(n));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    // QImage reports a failed allocation only by being null. Throwing takes the failure to paint's
    // catch block instead of caching an image that cannot be drawn on.
    if (image.isNull())
        throw std::bad_alloc();
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        // Scales by the exact n, not by the rounded pixel count: side 33 at ratio 1.25 gives n =
        // 82.5 and an image of 83 pixels, of which the 64 units cover 82.5. paint allows for the
        // remainder when it places the image.
        p.scale(n / kMascotUnits, n / kMascotUnits);
        p.drawPicture(QPointF(0, 0), face);
    }
    return d->rasters.put(key, std::move(image), kRasters);
}

QPainterPath MascotPaintCache::_dotPath(bool small, double phase)
{
    if (d->disposed)
        refuseDisposedCache();
    const MascotDotKey key{small, phase};
    if (QPainterPath *hit = d->dots.find(key))
        return *hit;
    return d->dots.put(key, makeMascotDots(small, phase), kDotPaths);
}

// May be called more than once. The flag stays set, so a later paint with this cache throws inside
// paint and is treated as a drawing failure.
void MascotPaintCache::dispose()
{
    if (d->disposed)
        return;
    d->disposed = true;
    d->faces.items.clear();
    d->rasters.items.clear();
    d->dots.items.clear();
}

bool MascotPaintCache::disposed() const
{
    return d->disposed;
}

// An estimate from the stored data alone, without the containers and keys. After dispose the lists
// are empty and the sum is 0.
qint64 MascotPaintCache::bytes() const
{
    qint64 total = 0;
    for (const auto &[key, picture] : d->faces.items)
        total += picture.size();
    for (const auto &[key, image] : d->rasters.items)
        total += image.sizeInBytes();
    for (const auto &[key, path] : d->dots.items)
        total += path.elementCount() * qint64(sizeof(QPainterPath::Element));
    return total;
}

QList<QSize> MascotPaintCache::rasterSizes() const
{
    QList<QSize> sizes;
    for (const auto &[key, image] : d->rasters.items)
        sizes << image.size();
    return sizes;
}

MascotPainter::MascotPainter(MascotStyle style, bool light, MascotFrame frame, MascotPaintCache *cache,
                             double pixelRatio)
    : _style(style), _light(light), _frame(std::move(frame)), _cache(cache), _pixelRatio(pixelRatio)
{
}

// Never deleted, so it stays valid while other static objects are being destroyed at exit.
ValueNotifier<bool> &MascotPainter::mascotFailed()
{
    static auto *failed = new ValueNotifier<bool>(false); // for the process's life
    return *failed;
}

void resetMascotFailureForTests()
{
    mascotFailureReported = false;
    MascotPainter::mascotFailed().setValue(false);
}

bool MascotPainter::smallAt(QSizeF size)
{
    return std::min(size.width(), size.height()) <= kMascotSmallSide;
}

// Compares what the pixels depend on apart from the size; a resized widget has to be repainted by
// other means.
bool MascotPainter::shouldRepaint(const MascotPainter &old) const
{
    return _style != old._style || _light != old._light || !(_frame == old._frame) || _pixelRatio != old._pixelRatio
           || _cache != old._cache;
}

// Places both eyes from the frame. With eyeScale 1 an open eye is 3.744 units wide and 6.4 high,
// measured from its centre. The happy mood replaces the ellipses by arcs that ignore look and
// blink.
std::array<MascotPainter::Eye, 2> MascotPainter::eyesOf(const MascotFrame &f, bool small)
{
    const double g = 5.2 * f.eyeScale;
    const double e = 6.4 * f.eyeScale;
    const bool sorry = f.mood == MascotMood::sorry;
    const double open = f.eyeOpen * (sorry ? 0.55 : 1);
    std::array<Eye, 2> eyes;
    const std::array<double, 2> xs{23.5, 40.5};
    for (int i = 0; i < 2; ++i) {
        const double x = xs[i];
        Eye &eye = eyes[i];
        if (f.mood == MascotMood::happy) {
            eye.arc = true;
            eye.centre = QPointF(x, 27.5);
            eye.arcRadius = 0.75 * g;
            continue;
        }
        // A closing eye also sinks by half of the height it loses, so the upper lid travels
        // further than the lower one. At openness 0.1 the centre drops by 0.9 × 6.4 × 0.5 = 2.88
        // units.
        eye.centre = QPointF(x + 1.6 * f.lookX, 25 + 1.6 * f.lookY + (1 - open) * e * 0.5);
        eye.halfWidth = 0.72 * g;
        // The floor keeps a thin line visible: a sorry eye in mid-blink has openness 0.1 × 0.55 =
        // 0.055, which would give only 0.35 units.
        eye.halfHeight = std::max(0.6, e * open);
        // Positive turns clockwise, so the opposite signs make both outer ends hang down.
        eye.rotation = sorry ? (x >= 32 ? 0.32 : -0.32) : 0;
        // The highlight follows neither the lid nor the slant.
        eye.highlight = open > 0.4 && !small;
        eye.highlightCentre = QPointF(x + 1.6 * f.lookX - 0.25 * g, 25 + 1.6 * f.lookY - 0.35 * e);
        eye.highlightRadius = 0.26 * g;
    }
    return eyes;
}

// An open mouth wins over the mood, so a sorry mascot that speaks shows the oval. The oval gets
// narrower as it opens: 6.68 × 2.2 units at 0.1, 5.6 × 7.6 at 1. Up to 0.05 the mood's arc is
// shown, which avoids a sliver of an oval at very low levels.
MascotPainter::Mouth MascotPainter::mouthOf(const MascotFrame &f)
{
    const double m = f.mouthOpen;
    if (m > 0.05) {
        const double w = 2 * (3.4 - 0.6 * m);
        const double h = 2 * (0.8 + 3 * m);
        return {Mouth::Shape::oval, QRectF(32 - w / 2, 35.5 - h / 2, w, h)};
    }
    if (f.mood == MascotMood::sorry)
        return {Mouth::Shape::frown, mascotCircle(QPointF(32, 38.5), 3)};
    return {Mouth::Shape::smile, mascotCircle(QPointF(32, 33.7), 3.2)};
}

// Draws what the face key describes, on the recording painter. A new frame value used here must
// also go into MascotFaceKey, or the cache returns a face drawn for another value.
void MascotPainter::_drawFace(QPainter &canvas, bool small) const
{
    const MascotPaints &k = mascotPaints();
    canvas.setRenderHint(QPainter::Antialiasing);
    if (_style == MascotStyle::b) {
        canvas.fillPath(k.body, k.bBody[_light]);
    } else {
        canvas.fillPath(k.body, k.cBody);
        canvas.strokePath(k.body, k.cOutline[_light][small]);
    }
    for (const Eye &eye : eyesOf(_frame, small)) {
        if (eye.arc) {
            // Clockwise from 1.1π to 1.9π passes 1.5π, the top of the circle, because y points
            // down.
            canvas.strokePath(mascotArc(mascotCircle(eye.centre, eye.arcRadius), 1.1 * kMascotPi, 0.8 * kMascotPi),
                              k.happyEye[small]);
            continue;
        }
        canvas.save();
        canvas.translate(eye.centre);
        canvas.rotate(mascotDegrees(eye.rotation));
        canvas.setPen(Qt::NoPen);
        canvas.setBrush(k.ink);
        canvas.drawEllipse(QPointF(0, 0), eye.halfWidth, eye.halfHeight);
        // The highlight's centre is in body coordinates, so the eye's shift and rotation must be
        // undone first. This also brings back the old pen and brush, which is why both are set
        // again.
        canvas.restore();
        if (eye.highlight) {
            canvas.setPen(Qt::NoPen);
            canvas.setBrush(k.white);
            canvas.drawEllipse(eye.highlightCentre, eye.highlightRadius, eye.highlightRadius);
        }
    }
    if (_style == MascotStyle::c)
        canvas.fillPath(k.cheeks, k.cheek);
}

void MascotPainter::paint(QPainter &canvas, QSizeF size) const
{
    // Counts the saves still open, so that the catch block undoes exactly those and none of the
    // caller's.
    int saves = 0;
    try {
        const MascotPaints &k = mascotPaints();
        const double side = std::min(size.width(), size.height());
        const bool small = smallAt(size);
        canvas.save();
        ++saves;
        canvas.scale(side / kMascotUnits, side / kMascotUnits);
        canvas.save();
        ++saves;
        // Turns and squashes round (32, 50), near the bottom of the bubble, so that the body seems
        // to stand on that point. Qt applies the last call to the points first, so the order of
        // these four calls matters.
        canvas.translate(32, 50 + _frame.offsetY);
        canvas.rotate(mascotDegrees(_frame.tilt));
        canvas.scale(_frame.scaleX, _frame.scaleY);
        canvas.translate(-32, -50);
        // Holds only what changes the face. Hop, squash, tilt, mouth and dots are left out, so a
        // hopping mascot reuses one raster.
        const MascotFaceKey face{_style,         _light,       small,        _frame.eyeScale,
                                 _frame.eyeOpen, _frame.lookX, _frame.lookY, _frame.mood};
        // The callback runs, if at all, before _raster returns and is not stored, so capturing
        // this is fine.
        const QImage raster = _cache->_raster({face, side, _pixelRatio},
                                              [this, small](QPainter &p) { _drawFace(p, small); });
        // The raster holds the 64-unit square at twice the device resolution; drawn bilinear.
        const double span = 2 * side * _pixelRatio;
        canvas.setRenderHint(QPainter::SmoothPixmapTransform);
        canvas.setRenderHint(QPainter::Antialiasing, false); // the raster's edges are smooth already
        // Undoes the rounding up in _raster: 83 pixels with a span of 82.5 are drawn 64.39 units
        // wide, so the face itself keeps exactly 64. Drawing into 64 units would shrink it a
        // little.
        canvas.drawImage(QRectF(0, 0, raster.width() * kMascotUnits / span, raster.height() * kMascotUnits / span),
                         raster);
        canvas.setRenderHint(QPainter::Antialiasing);
        const Mouth mouth = mouthOf(_frame);
        if (mouth.shape == Mouth::Shape::oval) {
            canvas.setPen(Qt::NoPen);
            canvas.setBrush(k.ink);
            canvas.drawEllipse(mouth.box);
        } else {
            // The frown runs over the top of its circle, from 1.2π to 1.8π, and the smile through
            // the bottom, from 0.2π to 0.8π.
            const double start = mouth.shape == Mouth::Shape::frown ? 1.2 * kMascotPi : 0.2 * kMascotPi;
            canvas.strokePath(mascotArc(mouth.box, start, 0.6 * kMascotPi), k.mouth[small]);
        }
        canvas.restore();
        --saves;
        // The dots stay put while the body hops, squashes and tilts.
        if (_frame.dotsPhase)
            canvas.fillPath(_cache->_dotPath(small, *_frame.dotsPhase), k.dots[_light]);
        canvas.restore();
        --saves;
    } catch (...) {
        if (!mascotFailureReported) {
            mascotFailureReported = true;
            zlog(QStringLiteral("voice chat"),
                 QStringLiteral("mascot drawing failed (") + failureTypeName(std::current_exception()) + u')');
        }
        // Restores before the flag is set, so the canvas is already balanced when the flag's
        // listeners hear of the failure.
        while (saves-- > 0)
            canvas.restore();
        mascotFailed().setValue(true);
    }
}

} // namespace doz
