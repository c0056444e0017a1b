#pragma once

// Draws one mascot frame into a square: the speech-bubble body with its tail, the eyes, cheeks in
// one style, the mouth and the thinking dots. Body and face without the mouth are kept per look as
// a recorded picture and a raster at twice the device resolution; only the mouth and the dots are
// drawn on every frame. A drawing failure switches every mascot of the app to its fallback.

#include "base/value_notifier.h"
#include "voice_chat/ui/mascot/mascot_frame.h"

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSize>
#include <QSizeF>

#include <array>
#include <functional>
#include <memory>

class QImage;
class QPainter;
class QPainterPath;
class QPicture;

namespace doz {

// What decides a face picture.
struct MascotFaceKey {
    MascotStyle style = MascotStyle::c;
    bool light = false;
    bool small = false;
    double eyeScale = 1;
    double eyeOpen = 1;
    double lookX = 0;
    double lookY = 0;
    MascotMood mood = MascotMood::neutral;
    bool operator==(const MascotFaceKey &) const = default;
};

struct MascotRasterKey {
    MascotFaceKey face;
    double side = 0;
    double pixelRatio = 1;
    bool operator==(const MascotRasterKey &) const = default;
};

// One per mascot: at most 24 pictures, 8 rasters and 24 dot paths, least recently used go first.
// Every use after dispose fails with "MascotPaintCache is disposed".
class MascotPaintCache {
public:
    using Draw = std::function<void(QPainter &)>;
    static constexpr int kPictures = 24;
    static constexpr int kRasters = 8;
    static constexpr int kDotPaths = 24;

    MascotPaintCache();
    ~MascotPaintCache();
    MascotPaintCache(const MascotPaintCache &) = delete;
    MascotPaintCache &operator=(const MascotPaintCache &) = delete;

    // draw records the face in design units.
    QPicture _face(const MascotFaceKey &key, const Draw &draw);
    // ⌈side × pixelRatio × 2⌉ pixels square.
    QImage _raster(const MascotRasterKey &key, const Draw &draw);
    QPainterPath _dotPath(bool small, double phase);
    void dispose();
    bool disposed() const;

    // Diagnostics: the bytes held, and the rasters' sizes, least recently used first.
    qint64 bytes() const;
    QList<QSize> rasterSizes() const;

private:
    struct Entries;
    std::unique_ptr<Entries> d;
};

class MascotPainter {
public:
    MascotPainter(MascotStyle style, bool light, MascotFrame frame, MascotPaintCache *cache, double pixelRatio);

    // Never throws: a failure sets mascotFailed and leaves the canvas's saves balanced.
    void paint(QPainter &canvas, QSizeF size) const;
    bool shouldRepaint(const MascotPainter &old) const;

    MascotStyle style() const { return _style; }
    bool light() const { return _light; }
    const MascotFrame &frame() const { return _frame; }

    // False at start; true from the first drawing failure on, for the rest of the run.
    static ValueNotifier<bool> &mascotFailed();
    // A side of 56 or less draws small: thicker strokes, no highlights, larger dots.
    static bool smallAt(QSizeF size);

    // Where the face's parts go, in design units.
    struct Eye {
        bool arc = false; // the happy eye: an upturned arc of radius arcRadius round centre
        QPointF centre;
        double arcRadius = 0;
        double halfWidth = 0;
        double halfHeight = 0;
        double rotation = 0; // radians
        bool highlight = false;
        QPointF highlightCentre;
        double highlightRadius = 0;
    };
    static std::array<Eye, 2> eyesOf(const MascotFrame &frame, bool small); // left, right
    struct Mouth {
        enum class Shape { oval, smile, frown } shape;
        QRectF box; // the oval, or the circle the arc lies on
    };
    static Mouth mouthOf(const MascotFrame &frame);

private:
    void _drawFace(QPainter &canvas, bool small) const;

    MascotStyle _style;
    bool _light;
    MascotFrame _frame;
    MascotPaintCache *_cache;
    double _pixelRatio;
};

// Tests start each case with no failure seen.
void resetMascotFailureForTests();

} // namespace doz
