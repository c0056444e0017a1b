#pragma once

// The full-window picture viewer: a list of pictures shown one at a time over the whole window on a
// nearly black backdrop, paged with the arrows, the arrow keys or a drag, zoomed (wheel) and panned
// up to 6 times, with a download button for a chat picture, "Mở liên kết" for a linked one, a caption
// and a counter. Escape, the close button, a click beside the picture and the mouse's back button
// close it. It is a layer inside the window that takes the focus, not a window of its own.
//
//   co_await showPictureViewer(this, pictures, 2);

// Qt first: moc parses the standard library's concepts only after Qt's own.
#include <QWidget>

#include "media/ui/link_album.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QTransform>

#include <memory>

#include <qcoro/qcorotask.h>

class QLabel;

namespace doz {

class Motion;

// Whether picture viewers close on a vertical swipe: they do not.
bool pictureSwipeToClose();

// Opens the viewer over the window of context at picture start; completes when it closes (at once
// without a window or without pictures).
QCoro::Task<> showPictureViewer(QWidget *context, QList<AlbumPicture> pictures, int start,
                                QString keyPrefix = QStringLiteral("photo-album"),
                                QString viewerKeyPrefix = QStringLiteral("viewer"));

class PictureViewer : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kGoMs = 240;
    static constexpr qint64 kControlsMs = 120;
    static constexpr double kMaxScale = 6;
    static constexpr double kZoomed = 1.01;
    static constexpr int kBackdropAlpha = 240;

    // Opens at once over window.
    PictureViewer(QWidget *window, QList<AlbumPicture> pictures, int start, QString keyPrefix, QString viewerKeyPrefix);
    ~PictureViewer() override;

    int at() const { return _at; }
    int count() const { return int(_pictures.size()); }
    bool zoomed() const { return _zoomed; }
    bool closing() const { return _closing; }
    bool isOpen() const { return !_closed; }
    const PageTrack &pages() const { return *_pages; }
    QTransform transformAt(int i) const { return _transforms.value(i); }
    // A change of picture i's zoom and pan (what the wheel and a drag of a zoomed picture do).
    void setTransformAt(int i, const QTransform &transform);
    // Animates to picture i; nothing outside the list.
    void _go(int i);
    // The picture on show proved gone: the controls fade and the viewer closes, unless another layer
    // lies above it or it is closing already.
    void _closeGone();
    // Whether the viewer is the top layer of the window.
    bool current() const;
    Q_INVOKABLE void dismiss();

signals:
    void closed();

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Page {
        QWidget *backdrop = nullptr;
        PictureTile *tile = nullptr;
        QWidget *shield = nullptr;
    };
    void _relayout();
    void _placePages();
    void _placeShield(int i);
    void _pageChanged(int page);
    void _zoomChanged();
    void _updateControls();
    void _openSite();
    // The picture's drawn rectangle in viewer coordinates, with its zoom; the error or loading box
    // while it has none.
    QRectF _shownRect(int i) const;

    QList<AlbumPicture> _pictures;
    QString _keyPrefix;
    QString _viewerKeyPrefix;
    int _at;
    QList<QTransform> _transforms;
    QList<Page> _pageViews;
    std::unique_ptr<PageTrack> _pages;
    bool _zoomed = false;
    bool _closing = false;
    bool _closed = false;
    QPointer<QWidget> _previousFocus;
    // Controls, faded together while closing.
    QList<QWidget *> _controls;
    AlbumArrow *_left = nullptr;
    AlbumArrow *_right = nullptr;
    QWidget *_buttons = nullptr;
    QWidget *_openLink = nullptr;
    QWidget *_cancel = nullptr;
    QWidget *_download = nullptr;
    QWidget *_close = nullptr;
    QLabel *_caption = nullptr;
    QLabel *_counter = nullptr;
    std::unique_ptr<Motion> _controlsMotion;
    QList<QMetaObject::Connection> _progressLinks;
    // The press being followed: a tap, a mouse drag of the pages, or a pan of a zoomed picture.
    std::optional<QPointF> _press;
    QPointF _last;
    bool _paging = false;
    bool _panning = false;
};

} // namespace doz
