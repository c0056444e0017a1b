#pragma once

// The media parts of painted message rows: file rows with the mark that follows every download of
// the file, files the server deleted, pictures while they load and while they are held back from a
// stranger, a video's still card, and the albums (a message's pictures, the text's picture links).
// RowMedia is the row painter's side of them: it reads what changes while the messages stay
// (downloads, the upload of an own file, a video's learned length), repaints the row when that
// changes, lets held pictures through on a tap, lays the video player over a row only while its
// video plays, and lays the album widget over an album only while the pointer is over it (the
// picture each album shows is kept by row, so the painted frame shows where paging ended).
//
// The element's part of the code lives in message_row_media.cpp with RowMedia's.

// Qt first: moc reads this header.
#include <QObject>

#include "files/download_progress.h"
#include "models/chat_file.h"

#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class AppState;
class MessageElement;
class PacedLoopBuilder;
class PictureAlbum;
class VideoBubble;
struct MessageRow;
struct RowHit;

// What a row shows of its media that changes while its messages stay.
struct RowMediaLive {
    QList<std::optional<DownloadProgress>> files;  // by file row; none: nothing known of a download
    QList<std::optional<DownloadProgress>> videos; // by video
    QStringList videoChips;                        // by video: the length once learned, and the size
    std::optional<double> upload;                  // the sending fraction of an own file
    double spin = 0; // the turn of the rings of downloads without a known size (0 when none turns)
    bool operator==(const RowMediaLive &) const = default;
};

// Opens the picture viewer on picture index of an album with all of its pictures to page through,
// once the server confirms the picture still exists; a gone picture opens nothing.
QCoro::Task<> openRowAlbum(QPointer<QWidget> context, QPointer<AppState> state, QList<ChatFile> pictures, int index);

class RowMedia : public QObject {
    Q_OBJECT
public:
    // viewport: where the rows paint (none: nothing repaints and no player appears).
    RowMedia(AppState &state, qint64 chatId, QWidget *viewport, QObject *parent = nullptr);
    ~RowMedia() override;

    // Sets what a new element needs before its layout: held pictures, whether its link album shows.
    void prepare(MessageElement &element) const;
    // Whether a built element no longer matches what prepare() would set (pictures let through).
    bool stale(const MessageElement &element) const;
    // What changes a row's height besides its messages.
    QString stamp(const MessageRow &row) const;
    // The row paints at rect (viewport coordinates): its live values are read, the player follows it.
    void painting(MessageElement &element, const QString &key, const QRect &rect);
    // Loads the link album's pictures of a row on screen, once per element.
    void loadLinks(const std::shared_ptr<MessageElement> &element, const QString &key, qreal ratio);
    // Reads the local previews of a row's own pictures being sent, once per element.
    void loadStaged(const std::shared_ptr<MessageElement> &element, const QString &key, qreal ratio);
    // The list dropped the row: its player goes.
    void released(const QString &key);
    // A left tap on a media part of the row at point (the row's coordinates); true when taken.
    bool tap(const MessageElement &element, const QString &key, const RowHit &hit, QPoint point);
    // The player over the row while its video plays; null otherwise.
    VideoBubble *playerOf(const QString &key) const;

    // ---- Albums (message_row_album.cpp) ----
    // The pointer is over a row at point (the row's coordinates; its top left at origin on the
    // viewport), or over no row (null element): the album under it gets the album widget, which
    // goes from any other.
    void hover(const std::shared_ptr<MessageElement> &element, const QString &key, QPoint origin, QPoint point);
    // The album widget laid over a row while the pointer is over its album; null otherwise.
    PictureAlbum *albumOver() const;
    const QString &albumOverKey() const { return _albumOver.key; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The picture on show of a row's album (links: the link album) moved to index.
    void _albumPaged(const QString &key, bool links, int index);
    void _dropAlbum();
    // The kept pictures on show go to the element about to paint; the album widget goes when its
    // row moved or was made again.
    void _albumPainting(MessageElement &element, const QString &key, const QRect &rect);
    bool _held(const MessageElement &element) const;
    void _watch(const MessageElement &element, const QString &key);
    void _play(const MessageElement &element, const QString &key, int index);
    void _dropPlayer(const QString &key);
    // Starts or stops the beat of turning rings.
    void _turn();

    AppState &_state;
    const qint64 _chatId;
    QPointer<QWidget> _viewport;
    // The row's links to the progress holders of its files.
    QHash<QString, QList<QMetaObject::Connection>> _watched;
    QHash<QString, QRect> _rects; // where each row last painted
    QSet<QString> _uploading;     // rows of own files being sent, repainted at each change of the state
    QSet<QString> _spinning;      // rows with a turning download ring
    // Beats the viewport while a ring turns.
    std::unique_ptr<PacedLoopBuilder> _spin;
    // The element whose link album loads, by row.
    QHash<QString, const MessageElement *> _linksLoaded;
    QHash<QString, const MessageElement *> _stagedLoaded;
    struct Player {
        QPointer<VideoBubble> view;
        int index = 0;
    };
    QHash<QString, Player> _players;
    // ---- Albums ----
    struct AlbumPlace {
        int pictures = 0;
        int links = 0;
    };
    // The picture each row's albums show, kept while the rows come and go.
    QHash<QString, AlbumPlace> _albumPlaces;
    struct AlbumOver {
        QPointer<PictureAlbum> view;
        QString key;
        bool links = false;
        QPoint origin;                           // the row's top left on the viewport
        const MessageElement *element = nullptr; // what the widget was made for
    };
    AlbumOver _albumOver;
};

} // namespace doz
