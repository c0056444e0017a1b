#pragma once

// The page that turns a picked picture into the square PNG of an avatar: it refuses pictures too
// large or damaged before showing them, lets the user place and zoom the picture under a round
// frame (drag, pinch, wheel, double click, keys), previews the result at three sizes and renders
// the chosen square at a size that follows the detail chosen.
//
//   auto *cropper = new AvatarCropper(bytes);
//   connect(cropper, &AvatarCropper::closed, ...);   // an AvatarCrop, or nothing when cancelled
//
// Inside a route the page also pops it with the same result.

// Qt first: moc reads this header.
#include <QWidget>

#include "avatars/ui/avatar_crop.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QMetaType>
#include <QPointF>
#include <QPointer>
#include <QVariant>

#include <optional>

#include <qcoro/qcorotask.h>

class QLabel;
class QSlider;

namespace doz {

class DozButton;

struct AvatarCropperState {
    QImage picture; // null while decoding or after a failure
    bool failed = false;
    std::optional<int> tooBig; // the limit in megapixels
    bool busy = false;
    CropFrame frame;
    // The scale gesture under way: where it started.
    double startZoom = 1.0;
    QPointF startOffset;
    QPointF startFocal;
    double diameter = 0; // of the last layout
};

class AvatarCropper : public QWidget {
    Q_OBJECT
public:
    static constexpr QRgb kDarkBackground = 0xFF05070F;
    static constexpr QRgb kMask = 0xC805070F;

    explicit AvatarCropper(QByteArray bytes, QWidget *parent = nullptr);
    ~AvatarCropper() override;

    const AvatarCropperState &state() const { return _state; }
    QWidget *stage() const;
    // Decoding has ended (a picture, a refusal or a failure).
    bool settled() const { return _settled; }

    void setZoom(double zoom, QPointF around = {});
    void moveBy(QPointF delta);
    // The circle on the stage, in the stage's coordinates.
    QPointF circleCentre() const;
    double diameter() const;
    // A point of the stage in diameters from the circle's centre.
    QPointF inDiameters(QPointF stagePoint) const;

    // Accepting renders the square (only with a picture shown and nothing rendering); cancelling
    // closes with nothing.
    void accept();
    void cancel();

    // The scale gesture of the stage: drag, pinch and trackpad scale alike.
    void gestureStart(QPointF focal);
    void gestureUpdate(QPointF focal, double scale);

signals:
    // Once: an AvatarCrop, or an invalid value when cancelled.
    void closed(const QVariant &result);
    void stateChanged();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    class Stage;
    class Preview;
    class Ring;

    static QCoro::Task<> _open(QPointer<AvatarCropper> self, QByteArray bytes);
    static QCoro::Task<> _done(QPointer<AvatarCropper> self);
    void _close(const QVariant &result);
    void _sync();

    QByteArray _bytes;
    AvatarCropperState _state;
    bool _settled = false;
    bool _closed = false;
    QWidget *_bar = nullptr;
    QLabel *_tooBig = nullptr;
    QLabel *_failed = nullptr;
    Ring *_ring = nullptr;
    QWidget *_content = nullptr;
    Stage *_stage = nullptr;
    QWidget *_controls = nullptr;
    QSlider *_slider = nullptr;
    QList<Preview *> _previews;
    DozButton *_accept = nullptr;
};

} // namespace doz

Q_DECLARE_METATYPE(doz::AvatarCrop)
