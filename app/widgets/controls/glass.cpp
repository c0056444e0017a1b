/*
 * Paints translucent panels and bars over a blurred copy of what lies behind them. A paint
 * captures the parent and the lower siblings into an image, blurs it at half size, saturates it
 * for panels, then adds a tint and either an edge line or a fade mask. The settings singleton
 * decides whether that work is skipped for a nearly opaque fill, and its change signal repaints
 * the views. A process-wide flag is set during a capture; glass widgets draw nothing meanwhile, so
 * rendering siblings cannot start a nested capture.
 */
#include "widgets/controls/glass.h"

#include "appearance/doz_palette.h"
#include "appearance/paced.h"

#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <vector>

namespace doz {

GlassSettings &GlassSettings::instance()
{
    static GlassSettings settings;
    return settings;
}

void GlassSettings::setReduceTransparency(bool on)
{
    if (_reduceTransparency == on)
        return;
    _reduceTransparency = on;
    emit changed();
}

void GlassSettings::setPlatformAccessibility(bool highContrast, bool animationsOff)
{
    // Compared before the setters run: once setAnimationsDisabled() has been called,
    // animationsDisabled() would already give the new value and the change would go unnoticed.
    const bool moved = highContrast != _highContrast || animationsOff != animationsDisabled();
    _highContrast = highContrast;
    setAnimationsDisabled(animationsOff);
    if (moved)
        emit changed();
}

bool glassPlain()
{
    const auto &settings = GlassSettings::instance();
    return settings.reduceTransparency() || settings.highContrast() || animationsDisabled();
}

QCoro::Task<> initA11yChannel()
{
    // The co_return is what makes this function a coroutine; awaiting it completes without doing
    // any work.
    co_return;
}

// Plain mode replaces the colour's own alpha instead of scaling it, so a faint and a strong tint
// end up equally opaque.
QColor glassFill(QRgb colour, bool plain)
{
    QColor fill = QColor::fromRgba(colour);
    if (plain)
        fill.setAlphaF(0.94f);
    return fill;
}

// ------------------------------------------------------------------------------- blur helpers

namespace {

void boxPass(std::vector<int> &channel, std::vector<int> &scratch, int width, int height, int radius, bool horizontal)
{
    if (radius <= 0)
        return;
    const int lines = horizontal ? height : width;
    const int length = horizontal ? width : height;
    const int window = 2 * radius + 1;
    for (int line = 0; line < lines; ++line) {
        // Clamping the index repeats the edge pixel beyond both ends, which keeps borders from
        // darkening and the accesses in range.
        auto at = [&](int i) -> int & {
            const int c = std::clamp(i, 0, length - 1);
            return horizontal ? channel[size_t(line) * width + c] : channel[size_t(c) * width + line];
        };
        int sum = 0;
        for (int i = -radius; i <= radius; ++i)
            sum += at(i);
        for (int i = 0; i < length; ++i) {
            // Results wait in scratch because the sum still has to subtract the original values up
            // to radius pixels behind i; writing them straight back would corrupt it.
            scratch[size_t(i)] = sum / window;
            sum += at(i + radius + 1) - at(i - radius);
        }
        for (int i = 0; i < length; ++i)
            (horizontal ? channel[size_t(line) * width + i] : channel[size_t(i) * width + line]) = scratch[size_t(i)];
    }
}

bool &capturing()
{
    static bool flag = false;
    return flag;
}

// What lies behind `self`: its parent's own drawing and the siblings stacked below it.
QImage captureBackdrop(QWidget *self)
{
    QWidget *parent = self->parentWidget();
    // A null image means there is no backdrop to draw, and the paint handlers then lay down just
    // the tint.
    if (!parent || capturing() || self->width() <= 0 || self->height() <= 0)
        return {};
    capturing() = true;
    const QRect area = self->geometry();
    QImage image(area.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // Without DrawChildren the parent paints only itself, so this widget is not rendered into its
    // own backdrop.
    parent->render(&image, QPoint(), QRegion(area), QWidget::DrawWindowBackground);
    // Qt keeps child widgets in stacking order, lowest first, so stopping at self leaves out
    // whatever is stacked above it.
    for (QObject *object : parent->children()) {
        if (object == self)
            break;
        auto *sibling = qobject_cast<QWidget *>(object);
        if (!sibling || !sibling->isVisible() || sibling->isWindow() || !sibling->geometry().intersects(area))
            continue;
        // Shifts the sibling into the image's coordinates: with the area at (100, 50), a sibling
        // at (90, 40) is drawn at (-10, -10) and cropped by the image.
        sibling->render(&image, sibling->pos() - area.topLeft(), QRegion(sibling->rect()),
                        QWidget::DrawWindowBackground | QWidget::DrawChildren);
    }
    // An early return added above must also clear this flag, since both glass paint handlers draw
    // nothing while it is set.
    capturing() = false;
    return image;
}

// Blurs at half size, which is both cheaper and, for these large sigmas, indistinguishable.
QImage blurredBackdrop(QWidget *self, double sigma, double saturation)
{
    QImage back = captureBackdrop(self);
    if (back.isNull())
        return back;
    // The lower bound of 1 keeps a one-pixel side from halving to 0, which would give a null
    // image.
    QImage small = back.scaled(std::max(1, back.width() / 2), std::max(1, back.height() / 2), Qt::IgnoreAspectRatio,
                               Qt::SmoothTransformation);
    // Sigma is measured in pixels, so it halves along with the image: 18 at full size is 9 here.
    blurImage(small, sigma / 2.0);
    if (saturation != 1.0)
        saturateImage(small, saturation);
    return small.scaled(back.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

} // namespace

// The box radius is derived from sigma and is at least 1. For sigma 9 it is round(√325 / 2 − 0.5)
// = 9, a window of 19 pixels. A sigma of zero or less, or a null image, leaves the image
// untouched.
void blurImage(QImage &image, double sigma)
{
    if (sigma <= 0 || image.isNull())
        return;
    // Premultiplied colour weighs each pixel by its alpha, so transparent pixels do not bleed
    // their colour into neighbours. The format also guarantees the 32-bit rows that are read as
    // QRgb below.
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int width = image.width();
    const int height = image.height();
    // Three box passes of this radius approximate a Gaussian of the given sigma.
    const int radius = std::max(1, int(std::lround(std::sqrt(12.0 * sigma * sigma / 3.0 + 1.0) / 2.0 - 0.5)));
    std::vector<int> channels[4];
    for (auto &channel : channels)
        channel.resize(size_t(width) * height);
    for (int y = 0; y < height; ++y) {
        const QRgb *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            const size_t i = size_t(y) * width + x;
            channels[0][i] = qAlpha(row[x]);
            channels[1][i] = qRed(row[x]);
            channels[2][i] = qGreen(row[x]);
            channels[3][i] = qBlue(row[x]);
        }
    }
    std::vector<int> scratch(size_t(std::max(width, height)));
    for (auto &channel : channels) {
        for (int pass = 0; pass < 3; ++pass) {
            boxPass(channel, scratch, width, height, radius, true);
            boxPass(channel, scratch, width, height, radius, false);
        }
    }
    for (int y = 0; y < height; ++y) {
        QRgb *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const size_t i = size_t(y) * width + x;
            // The values are still premultiplied. Alpha and colour went through identical passes,
            // so no colour can end up larger than its alpha.
            row[x] = qRgba(channels[1][i], channels[2][i], channels[3][i], channels[0][i]);
        }
    }
}

void saturateImage(QImage &image, double factor)
{
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < image.height(); ++y) {
        QRgb *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb c = row[x];
            const int a = qAlpha(c);
            const double lum = 0.2126 * qRed(c) + 0.7152 * qGreen(c) + 0.0722 * qBlue(c);
            // Premultiplied colour may not exceed alpha, hence the upper bound a rather than 255.
            // With factor 1.6, an opaque (200, 100, 100) has luminance 121.26 and becomes (247,
            // 87, 87).
            auto channel = [&](int v) { return std::clamp(int(std::lround(factor * v - (factor - 1.0) * lum)), 0, a); };
            row[x] = qRgba(channel(qRed(c)), channel(qGreen(c)), channel(qBlue(c)), a);
        }
    }
}

// ------------------------------------------------------------------------------------ views

GlassSurface::GlassSurface(double radius, bool strong, QWidget *parent)
    : QWidget(parent), _radius(radius), _strong(strong)
{
    setAttribute(Qt::WA_TranslucentBackground);
    connect(&GlassSettings::instance(), &GlassSettings::changed, this, [this] { update(); });
    syncShadow();
}

// Reuses the existing drop shadow, or installs one; setGraphicsEffect() takes ownership and
// deletes an effect of another kind. Qt's setters ignore unchanged values, so calling this from
// each paint does not keep requesting repaints.
void GlassSurface::syncShadow()
{
    const DozPalette &palette = DozPalette::of(this);
    auto *shadow = qobject_cast<QGraphicsDropShadowEffect *>(graphicsEffect());
    if (!shadow) {
        shadow = new QGraphicsDropShadowEffect(this);
        setGraphicsEffect(shadow);
    }
    shadow->setColor(QColor::fromRgba(palette.glassShadow));
    shadow->setOffset(0, palette.isLight() ? 2 : 6);
    shadow->setBlurRadius(palette.isLight() ? 12 : 18);
}

void GlassSurface::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        syncShadow();
    QWidget::changeEvent(event);
}

void GlassSurface::paintEvent(QPaintEvent *)
{
    if (capturing())
        return;
    syncShadow();
    const DozPalette &palette = DozPalette::of(this);
    const bool plain = glassPlain();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), _radius, _radius);
    // The backdrop image is rectangular; the clip keeps it out of the rounded corners.
    p.setClipPath(shape);
    if (!plain) {
        const QImage back = blurredBackdrop(this, blurSigma(), 1.6);
        if (!back.isNull())
            p.drawImage(rect(), back);
    }
    p.fillPath(shape, glassFill(palette.glass, plain));
    p.setClipping(false);
    p.setPen(QPen(QColor::fromRgba(palette.glassLine), 0.5));
    p.setBrush(Qt::NoBrush);
    // The inset of 0.25 is half the pen width, so the whole 0.5 px line falls inside the widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), _radius, _radius);
}

GlassBand::GlassBand(int height, QWidget *parent) : QWidget(parent), _height(height)
{
    setAttribute(Qt::WA_TranslucentBackground);
    // The band lies over content, so mouse events have to pass through to what is below.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedHeight(height + kFade);
    connect(&GlassSettings::instance(), &GlassSettings::changed, this, [this] { update(); });
}

void GlassBand::paintEvent(QPaintEvent *)
{
    if (capturing())
        return;
    const DozPalette &palette = DozPalette::of(this);
    const bool plain = glassPlain();
    QImage layer(size(), QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::transparent);
    {
        // The band is composed in its own layer because the mask below would otherwise also erase
        // what other widgets have painted in the window. The inner scope ends this painter before
        // the layer is drawn.
        QPainter p(&layer);
        if (!plain) {
            const QImage back = blurredBackdrop(this, kBlurSigma, 1.0);
            if (!back.isNull())
                p.drawImage(QPoint(0, 0), back);
        }
        p.fillRect(layer.rect(), glassFill(palette.glassBand, plain));
        // Fully visible down to the covered height, then fading out linearly.
        QLinearGradient mask(0, 0, 0, height());
        mask.setColorAt(0.0, Qt::black);
        // For a height of 56 the widget is 74 px high and the fade starts at 56 / 74 ≈ 0.76.
        mask.setColorAt(std::clamp(double(_height) / std::max(1, height()), 0.0, 1.0), Qt::black);
        mask.setColorAt(1.0, Qt::transparent);
        // DestinationIn multiplies the layer by the mask's alpha alone; the mask's black never
        // shows.
        p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        p.fillRect(layer.rect(), mask);
    }
    QPainter(this).drawImage(QPoint(0, 0), layer);
}

} // namespace doz
