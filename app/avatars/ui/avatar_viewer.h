#pragma once

// A profile picture shown large: a modal layer over the dimmed window with the avatar as large as
// the window allows (the window's shorter side less 48, at most 360), zoomed by pinch or wheel up
// to 6 times and panned by dragging. A click anywhere, Escape or the mouse's back button closes it.
//
//   co_await showAvatarViewer(this, AvatarBook::instance().of(id, key), id, name);

#include <QPointF>
#include <QPointer>
#include <QRgb>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

namespace doz {

class Avatar;

// Completes when the viewer closes (at once without a window).
QCoro::Task<> showAvatarViewer(QWidget *context, QString key, qint64 id, QString name);

class AvatarViewer : public QWidget {
    Q_OBJECT
public:
    static constexpr QRgb kBarrier = 0xE605070F;
    static constexpr double kMargin = 48;
    static constexpr double kMaxDiameter = 360;
    static constexpr double kMaxScale = 6;

    // Opens at once over window.
    AvatarViewer(QWidget *window, const QString &key, qint64 id, const QString &name);
    ~AvatarViewer() override;

    // The avatar's diameter in an area of this size.
    static double diameterFor(const QSize &area);

    Avatar *avatar() const { return _avatar; }
    double scale() const { return _scale; }
    bool isOpen() const { return !_closed; }
    // Closes (a back request from the window).
    Q_INVOKABLE void dismiss();

signals:
    void closed();

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void relayout();
    void placeAvatar();
    void zoomAt(const QPointF &focus, double factor);

    Avatar *_avatar;
    QPointer<QWidget> _previousFocus;
    // The zoom and pan: a point p of the resting layer shows at p × _scale + _offset.
    double _scale = 1;
    QPointF _offset;
    QPointF _pressAt;
    QPointF _lastDrag;
    bool _pressed = false;
    bool _dragging = false;
    bool _closed = false;
};

} // namespace doz
