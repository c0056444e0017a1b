#pragma once

// Pictures shown several at a time: the album of a message with two or more pictures (a frame that
// pages through them with a counter, dots, arrows under the mouse and a strip of thumbnails) and the
// album of the picture links in a message's text, loaded through the own server's link-picture
// proxy. A tap opens the picture viewer on the tapped picture with the whole album to page through.
// Also what the album and the viewer share: the record of one picture to show, the picture tile with
// its loading and error states, the round arrow button, and which links of a text are pictures.
//
//   auto *album = new PictureAlbum(pictures, width, "photo-album", "viewer");
//   auto *links = new LinkAlbum(imageLinks(text), width, [&](QString l) { return files.linkImage(l); }, api);

// Qt first: moc parses the standard library's concepts only after Qt's own.
#include <QPainterPath>
#include <QWidget>

#include "api/api_reply.h"
#include "files/download_progress.h"
#include "files/picture_cache.h"
#include "state/state.h"

#include <QColor>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTransform>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace doz {

class Api;
class DecodedPicture;
class Motion;

// Why a picture did not load: the HTTP status of the answer (0 when none came or it did not decode).
struct PictureLoadError {
    int status = 0;
};

// One picture to show; fixed at construction.
struct AlbumPicture {
    QUrl url; // the full picture
    HeaderList headers;
    std::optional<QUrl> thumbUrl;
    std::optional<QString> site; // the web address the picture was linked from
    // The client that fetches url and thumbUrl.
    QPointer<Api> client;
    std::function<void()> onDownload;
    std::function<void()> onCancel;
    QPointer<ValueNotifier<DownloadProgress>> progress;
    std::optional<QString> caption;
    // Supplies the picture for a pixel width (and whether the thumbnail is wanted) instead of url.
    std::function<std::optional<PictureProvider>(int pixelWidth, bool thumb)> imageFor;
    // Whether a load error means the picture is gone for good (and records it).
    std::function<bool(const PictureLoadError &)> goneWhen;
    std::function<bool()> isGone;
    // A check before the viewer opens; false cancels the opening.
    std::function<QCoro::Task<bool>()> prepare;

    bool gone() const { return isGone && isGone(); }
};

// The picture links of a message text, each once, in order of first appearance.
QStringList imageLinks(const QString &text);

// The host of a site address, or the address itself when it does not parse.
QString siteHost(const QString &site);

// How a picture fills its box.
enum class PictureFit { cover, contain };

struct PictureTileOptions {
    static constexpr QRgb kEmpty = 0xFF0B1226;
    static constexpr QRgb kMark = 0xFF93A0C4;
    QColor empty = QColor::fromRgba(kEmpty);
    std::optional<QSize> errorSize; // none: as large as the tile
    PictureFit fit = PictureFit::cover;
    QColor mark = QColor::fromRgba(kMark);
    std::function<void()> onGone;
    std::optional<QString> site;
    bool thumb = false;
    int ring = 22; // the loading ring's size
    // Rounded corners of this radius, cut smoothly: around the tile itself, or, for a page that
    // slides inside a rounded frame, around its parent's rectangle.
    qreal corners = 0;
    bool cornersOfParent = false;
};

// One picture filling its box: a ring while it loads, the error view when it fails. The first error
// is put to the picture's goneWhen after the current frame, while the error view is still shown.
class PictureTile : public QWidget {
    Q_OBJECT
public:
    PictureTile(AlbumPicture picture, int pixelWidth, PictureTileOptions options = {}, QWidget *parent = nullptr);
    ~PictureTile() override;

    enum class Phase { loading, ready, failed };
    Phase phase() const { return _phase; }
    const QImage &image() const { return _image; }
    int errorStatus() const { return _status; }
    // Where the picture is drawn inside the tile (before the transform); empty until it is ready.
    QRectF pictureRect() const;
    // Zoom and pan applied to the drawn picture.
    void setTransform(const QTransform &transform);
    const QTransform &transform() const { return _transform; }

signals:
    void phaseChanged();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void _load();
    void _take();
    void _failedOnce();
    QPainterPath _cornerShape() const;

    AlbumPicture _picture;
    int _pixelWidth;
    PictureTileOptions _options;
    std::shared_ptr<DecodedPicture> _source;
    Phase _phase = Phase::loading;
    QImage _image;
    int _status = 0;
    bool _askedGone = false;
    QTransform _transform;
};

// The circular arrow of albums and the viewer: a 48 px hit box around a 34 px dark circle.
class AlbumArrow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kArrowMargin = 7; // between the hit box and the visible circle
    static constexpr int kBox = 48;
    explicit AlbumArrow(bool left, QWidget *parent = nullptr);
    bool left() const { return _left; }

signals:
    void tapped();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    bool _left;
    bool _pressed = false;
};

// Horizontal pages moved by any pointer's drag (mouse, touch, pen: every kind pages) and animated
// between pages. The owner places the pages from position(); a page change reports the rounded page.
class PageTrack : public QObject {
    Q_OBJECT
public:
    PageTrack(int first, qint64 durationMs, QObject *parent = nullptr);
    ~PageTrack() override;
    double position() const { return _position; }
    int page() const { return _page; }
    void setCount(int count) { _count = count; }
    // Animates to page (ease-out cubic), or jumps when motion is reduced or animate is false.
    void moveTo(int page, bool animate = true);
    bool isMoving() const;
    // The page a running move ends on; the current page when none runs.
    int destination() const;
    // A drag of the pages: starts at a pointer position, follows it over a page width, settles on
    // the nearest page (a drag of a fifth of a page moves one page) when it ends.
    void dragStart(double x);
    void dragUpdate(double x, double pageWidth);
    void dragEnd(double pageWidth);
    void dragCancel();
    bool dragging() const { return _dragging; }

signals:
    void moved(double position);
    void pageChanged(int page);

private:
    void _set(double position);

    int _page;
    int _count = 1;
    double _position;
    double _from = 0;
    double _target = 0;
    qint64 _duration;
    bool _dragging = false;
    double _dragX = 0;
    double _dragFrom = 0;
    std::unique_ptr<Motion> _motion;
};

class PictureAlbum : public QWidget {
    Q_OBJECT
public:
    static constexpr int kStrip = 46;
    static constexpr int kStripGap = 6;
    static constexpr qreal kFrameCorners = 12; // the frame on show
    static constexpr qreal kThumbCorners = 6;  // a thumbnail of the strip
    static constexpr qint64 kPageMs = 260;
    static constexpr qint64 kDotsMs = 200;
    static constexpr qint64 kRingMs = 180;

    PictureAlbum(QList<AlbumPicture> pictures, int width, QString keyPrefix, QString viewerKeyPrefix,
                 QWidget *parent = nullptr);
    ~PictureAlbum() override;

    // The frame's height for a width: 0.68 of it within 170..300.
    static int frameHeight(int width);

    int index() const { return _index; }
    int count() const { return int(_pictures.size()); }
    bool hovered() const { return _hover; }
    const QList<AlbumPicture> &pictures() const { return _pictures; }
    const PageTrack &track() const { return *_track; }
    // A new list: the index is kept, clamped to the new count; the pages jump there after the frame.
    void setPictures(QList<AlbumPicture> pictures);
    // Moves to picture i (arrows, thumbnails); nothing outside the list.
    void moveTo(int i);
    // Shows picture i at once, without moving through the pages between (clamped to the list).
    void showAt(int i);
    // Opens the viewer on picture i unless it is gone or its check says no; completes when it closes.
    QCoro::Task<> open(int i);

    QSize sizeHint() const override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _build();
    void _placePages();
    void _placeControls();
    void _pageChanged(int page);

    QList<AlbumPicture> _pictures;
    int _width;
    QString _keyPrefix;
    QString _viewerKeyPrefix;
    int _index = 0;
    int _previousIndex = 0;
    bool _hover = false;
    QWidget *_frame = nullptr;
    QList<PictureTile *> _pages;
    QWidget *_chip = nullptr;
    AlbumArrow *_left = nullptr;
    AlbumArrow *_right = nullptr;
    QWidget *_dots = nullptr;
    QWidget *_strip = nullptr;
    QWidget *_stripInner = nullptr;
    QList<QWidget *> _rings;
    std::unique_ptr<PageTrack> _track;
    std::unique_ptr<Motion> _dotsMotion;
    std::unique_ptr<Motion> _ringMotion;
    // The press on the frame, to tell a tap from a drag.
    std::optional<QPointF> _press;
    bool _dragged = false;

    friend class AlbumDots;
    friend class AlbumRing;
};

// The pictures of a message's text links, each through the link-picture proxy of the own server.
class LinkAlbum : public PictureAlbum {
    Q_OBJECT
public:
    using LinkPicture = std::function<std::pair<HeaderList, QUrl>(const QString &link)>;
    LinkAlbum(const QStringList &links, int width, const LinkPicture &linkPicture, QPointer<Api> client,
              QWidget *parent = nullptr);

    static QList<AlbumPicture> picturesFor(const QStringList &links, const LinkPicture &linkPicture,
                                           QPointer<Api> client);
};

// Small painted icons the picture views use.
enum class PictureIcon { picture, brokenPicture, videoCamera, chevronLeft, chevronRight, close, download, openInNew };
void paintPictureIcon(QPainter &painter, PictureIcon icon, const QRectF &box, const QColor &colour);
// A progress ring: the fraction's arc, or a three-quarter arc while it has none.
void paintProgressRing(QPainter &painter, const QRectF &box, qreal stroke, const QColor &colour,
                       std::optional<double> fraction = std::nullopt);

} // namespace doz
