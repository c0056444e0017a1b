#pragma once

#include <QColor>
#include <QObject>
#include <QWidget>

#include <qcoro/qcorotask.h>

namespace doz {

// What makes glass plain: the process-wide reduce-transparency switch (nothing on this platform
// turns it on) and the desktop's accessibility requests for high contrast and for no animations.
// Glass views repaint when any of them changes.
class GlassSettings : public QObject {
    Q_OBJECT
public:
    static GlassSettings &instance();

    bool reduceTransparency() const { return _reduceTransparency; }
    void setReduceTransparency(bool on);
    bool highContrast() const { return _highContrast; }
    // Fed by the desktop integration from the platform's accessibility settings. The animations
    // request is the one the paced clock uses (setAnimationsDisabled), kept in step here.
    void setPlatformAccessibility(bool highContrast, bool animationsOff);

signals:
    void changed();

private:
    GlassSettings() = default;
    bool _reduceTransparency = false;
    bool _highContrast = false;
};

// True when glass must be drawn as a plain, almost opaque fill.
bool glassPlain();

// Start-up hook awaited once before the theme is set up. Nothing to ask on this platform.
QCoro::Task<> initA11yChannel();

// The fill of a glass view: the colour, with alpha 0.94 when plain.
QColor glassFill(QRgb colour, bool plain);

// A rounded panel that blurs and saturates what lies behind it (the parent and the siblings
// stacked below it), or, when glass is plain, an almost opaque fill. Put the panel's content in
// it like in any container widget. Has a 0.5 px edge in `glassLine` and a drop shadow in
// `glassShadow` drawn outside its rectangle.
class GlassSurface : public QWidget {
    Q_OBJECT
public:
    explicit GlassSurface(double radius, bool strong = false, QWidget *parent = nullptr);

    double radius() const { return _radius; }
    bool strong() const { return _strong; }
    // Gaussian sigma of the backdrop blur: 22 when strong, else 18.
    double blurSigma() const { return _strong ? 22.0 : 18.0; }
    // Neighbouring grouped surfaces may share one capture of the backdrop.
    void setGrouped(bool grouped) { _grouped = grouped; }
    bool grouped() const { return _grouped; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void syncShadow();
    double _radius;
    bool _strong;
    bool _grouped = false;
};

// A strip under a bar: blurs what lies behind it and fades out at its lower edge. It is
// height + 18 px high and fully covers the first `height` px.
class GlassBand : public QWidget {
    Q_OBJECT
public:
    static constexpr int kFade = 18;
    explicit GlassBand(int height, QWidget *parent = nullptr);
    int coveredHeight() const { return _height; }
    static constexpr double kBlurSigma = 12.0;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int _height;
};

// Blurs an image in place with a Gaussian-like blur of the given sigma (three box passes).
void blurImage(QImage &image, double sigma);
// Raises saturation: each channel becomes f × c − (f − 1) × luminance; alpha unchanged.
void saturateImage(QImage &image, double factor);

} // namespace doz
