#include "appearance/wallpapers.h"

#include "l10n/l10n.h"

#include <QEvent>
#include <QHash>
#include <QImageReader>
#include <QPaintDevice>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QRegion>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

struct Row {
    const char16_t *id;
    const char16_t *name;
    QRgb darkBase;
    bool darkTiled;
    QRgb lightColor;
    bool lightTiled;
};

const Row kRows[] = {
    {u"doodle", u"Hoạ tiết", 0xFF0B1221, true, 0xFFE8EEEC, true},
    {u"waves", u"Sóng", 0xFF08111D, true, 0xFFE6ECF1, true},
    {u"stars", u"Sao đêm", 0xFF080B17, true, 0xFFECEDF4, true},
    {u"leaves", u"Lá", 0xFF0A1411, true, 0xFFE7EEE9, true},
    {u"deco", u"Art Deco", 0xFF100F18, true, 0xFFEFECE5, true},
    {u"graphite", u"Than chì", 0xFF101114, false, 0xFFE3E4E7, false},
};

bool lightInForce()
{
    return DozPalette::current().isLight();
}

// Decoded pictures by file, so every chat shares one copy; a file that fails to decode is
// remembered as a null image.
QImage loadTile(const QString &path)
{
    static QHash<QString, QImage> cache;
    auto it = cache.find(path);
    if (it != cache.end())
        return *it;
    QImageReader reader(path);
    QImage image = reader.read();
    if (!image.isNull()) {
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(kWallpaperTileScale);
    }
    cache.insert(path, image);
    return image;
}

// The tile as the screen shows it, laid on its colour at the device's pixel ratio, made once per
// picture, colour and ratio: painting it then copies opaque pixels instead of scaling and blending
// the picture at every frame (a wallpaper is painted under every frame of a scrolling chat).
QPixmap shownTile(const QString &path, const QImage &image, QRgb color, qreal ratio)
{
    static QHash<QString, QPixmap> cache;
    const QString key = QStringLiteral("%1|%2|%3").arg(path).arg(color).arg(qRound(ratio * 100));
    if (const auto found = cache.constFind(key); found != cache.cend())
        return *found;
    const int pixels = std::max(1, qRound(image.width() / kWallpaperTileScale * ratio));
    // Opaque, in the format of an opaque window's backing store, so that painting it is a plain copy.
    QImage shown(pixels, pixels, QImage::Format_RGB32);
    shown.fill(QColor::fromRgba(color));
    {
        QPainter painter(&shown);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, pixels != image.width());
        painter.drawImage(QRect(0, 0, pixels, pixels), image, QRect(0, 0, image.width(), image.height()));
    }
    QPixmap tile = QPixmap::fromImage(shown);
    tile.setDevicePixelRatio(ratio);
    cache.insert(key, tile);
    return tile;
}

} // namespace

QRgb Wallpaper::base() const
{
    return lightInForce() ? light.color : darkBase;
}

bool Wallpaper::tiled() const
{
    return lightInForce() ? light.tiled : darkTiled;
}

QString Wallpaper::asset() const
{
    return QStringLiteral("assets/wallpapers/") + id + (lightInForce() ? QStringLiteral("-light") : QString())
           + QStringLiteral(".png");
}

QList<Wallpaper> wallpapers()
{
    const QRgb back = DozPalette::current().chatBack;
    QList<Wallpaper> all;
    all.append(Wallpaper{QString(), QStringLiteral("Mặc định"), back, false, {back, false}});
    for (const Row &r : kRows) {
        all.append(Wallpaper{QString::fromUtf16(r.id),
                             QString::fromUtf16(r.name),
                             r.darkBase,
                             r.darkTiled,
                             {r.lightColor, r.lightTiled}});
    }
    return all;
}

Wallpaper wallpaperFor(const QString &id)
{
    const auto all = wallpapers();
    for (const auto &w : all) {
        if (w.id == id)
            return w;
    }
    return all.constFirst();
}

QString wallpaperName(const Wallpaper &wallpaper)
{
    return doz::tr(wallpaper.name);
}

double relativeLuminance(QRgb colour)
{
    auto lin = [](int channel) {
        const double c = channel / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(qRed(colour)) + 0.7152 * lin(qGreen(colour)) + 0.0722 * lin(qBlue(colour));
}

double contrastRatio(QRgb a, QRgb b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

const DozPalette &wallInk(const QString &id)
{
    const DozPalette &p = DozPalette::current();
    if (!p.isLight())
        return p;
    const QRgb base = wallpaperFor(id).base();
    if (contrastRatio(DozPalette::dark().muted, base) > contrastRatio(p.muted, base))
        return DozPalette::dark();
    return p;
}

bool wallStart(const QString &id)
{
    return DozPalette::current().isLight() && !wallInk(id).isLight();
}

int paintWallpaperTiles(QPainter &painter, const QSizeF &size, QRgb color, const QImage &image, qreal scale,
                        qreal pixelRatio)
{
    painter.fillRect(QRectF(QPointF(0, 0), size), QColor::fromRgba(color));
    if (image.isNull() || scale <= 0)
        return 0;
    // The pictures are square: the width alone gives the step.
    const qreal side = image.width() / scale;
    if (side <= 0)
        return 0;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, !qFuzzyCompare(scale, pixelRatio));
    painter.setClipRect(QRectF(QPointF(0, 0), size));
    int drawn = 0;
    for (qreal y = 0; y < size.height(); y += side) {
        for (qreal x = 0; x < size.width(); x += side) {
            painter.drawImage(QRectF(x, y, side, side), image, QRectF(0, 0, image.width(), image.height()));
            ++drawn;
        }
    }
    painter.restore();
    return drawn;
}

WallpaperLayer::WallpaperLayer(const QString &id, QWidget *parent) : QWidget(parent), _id(id)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    resolve();
}

void WallpaperLayer::setId(const QString &id)
{
    if (id == _id)
        return;
    const bool differs = wallpaperFor(id).id != wallpaperFor(_id).id;
    _id = id;
    if (differs) {
        _failed = false;
        resolve();
        update();
    }
}

void WallpaperLayer::resolve()
{
    _resolvedFor = DozPalette::current().brightness;
    const Wallpaper w = wallpaperFor(_id);
    const QString source = w.tiled() ? assetPath(w.asset()) : QString();
    if (!source.isEmpty() && source == _source)
        return;
    _failed = false;
    _source = source;
    if (source.isEmpty()) {
        _tile = QImage();
        return;
    }
    const QImage image = loadTile(source);
    if (image.isNull()) {
        _failed = true;
        _tile = QImage();
        return;
    }
    _tile = image;
}

QRgb WallpaperLayer::color() const
{
    return _failed ? DozPalette::current().chatBack : wallpaperFor(_id).base();
}

void WallpaperLayer::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange)
        update();
    QWidget::changeEvent(event);
}

void WallpaperLayer::paintArea(QPainter &painter, const QRect &area, const QPoint &offset)
{
    // A palette switch marks every widget for repaint; the picture follows the brightness here.
    if (DozPalette::current().brightness != _resolvedFor)
        resolve();
    if (_tile.isNull()) {
        painter.fillRect(area, QColor::fromRgba(color()));
        return;
    }
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : devicePixelRatioF();
    const QPixmap tile = shownTile(_source, _tile, color(), ratio);
    const qreal side = tile.width() / ratio;
    // One copy per tile that the area crosses (the tile is opaque: a copy, not a blend); a tiled
    // fill would fetch and blend every pixel on its own.
    const QPointF first(area.left() - std::fmod(area.left() + offset.x(), side),
                        area.top() - std::fmod(area.top() + offset.y(), side));
    painter.save();
    painter.setClipRect(area, Qt::IntersectClip);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    for (qreal y = first.y(); y < area.bottom() + 1; y += side)
        for (qreal x = first.x(); x < area.right() + 1; x += side)
            painter.drawPixmap(QPointF(x, y), tile);
    painter.restore();
}

void WallpaperLayer::setCover(QWidget *cover)
{
    _cover = cover;
}

void WallpaperLayer::paintEvent(QPaintEvent *event)
{
    // Only what was exposed, and none of what the cover paints itself: scrolling the list over the
    // layer repaints the list alone.
    QRegion region = event->region();
    if (_cover && _cover->isVisible())
        region -= QRect(mapFromGlobal(_cover->mapToGlobal(QPoint())), _cover->size());
    if (region.isEmpty())
        return;
    QPainter p(this);
    p.setClipRegion(region);
    paintArea(p, region.boundingRect(), QPoint());
}

} // namespace doz
