#pragma once

#include "appearance/doz_palette.h"
#include "base/asset_paths.h"

#include <QImage>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

class QPainter;

namespace doz {

// The look of a wallpaper in the light palette.
struct WallpaperArt {
    QRgb color;
    bool tiled;
    bool operator==(const WallpaperArt &) const = default;
};

// One of the seven chat backgrounds. base, tiled and asset follow the brightness of
// DozPalette::current().
struct Wallpaper {
    QString id; // "" for the default
    QString name;
    QRgb darkBase;
    bool darkTiled;
    WallpaperArt light;

    QRgb base() const;
    bool tiled() const;
    // "assets/wallpapers/<id>[-light].png"
    QString asset() const;
    bool operator==(const Wallpaper &) const = default;
};

// The seven in order, the default first; a fresh list each time since the default's colours
// follow the palette in force.
QList<Wallpaper> wallpapers();
// The wallpaper with exactly that id; the default when none matches.
Wallpaper wallpaperFor(const QString &id);
QString wallpaperName(const Wallpaper &wallpaper);

// WCAG 2 relative luminance and contrast ratio.
double relativeLuminance(QRgb colour);
double contrastRatio(QRgb a, QRgb b);

// The palette for text and marks drawn straight on the wallpaper: under the light palette the
// dark palette when its muted colour stands out better on the wallpaper's light colour.
const DozPalette &wallInk(const QString &id);
// True when the start marks must take their dark colour set on this wallpaper (the light
// palette is in force but wallInk turned to dark ink).
bool wallStart(const QString &id);

// Every tile picture is drawn for this device pixel ratio: 512 pixels make a 256-point tile.
constexpr qreal kWallpaperTileScale = 2.0;

// Fills the area with colour and, given an image, tiles it in squares of its width / scale
// from the top-left, clipped. No smoothing when scale equals the pixel ratio. Returns how many
// tiles were drawn.
int paintWallpaperTiles(QPainter &painter, const QSizeF &size, QRgb color, const QImage &image, qreal scale,
                        qreal pixelRatio);

// Paints a wallpaper over all the space it is given. A picture that cannot be read leaves the
// chat background colour of the palette in force.
class WallpaperLayer : public QWidget {
    Q_OBJECT
public:
    explicit WallpaperLayer(const QString &id = {}, QWidget *parent = nullptr);

    QString id() const { return _id; }
    void setId(const QString &id);
    bool failed() const { return _failed; }
    const QImage &tile() const { return _tile; }
    // The colour painted under the tiles right now.
    QRgb color() const;
    // Paints the part of the wallpaper that lies at area + offset of the layer into area of the
    // painter, as the layer paints it: a view over the layer paints its back with it and stays opaque.
    void paintArea(QPainter &painter, const QRect &area, const QPoint &offset);
    // A widget over the layer that paints the wallpaper under itself (see paintArea): the layer
    // leaves the part it covers alone.
    void setCover(QWidget *cover);

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void resolve();

    QString _id;
    QString _source; // the picture file currently shown or asked for
    QImage _tile;
    bool _failed = false;
    Brightness _resolvedFor = Brightness::dark;
    QPointer<QWidget> _cover;
};

} // namespace doz
