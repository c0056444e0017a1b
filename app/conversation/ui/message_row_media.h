#pragma once

// The media parts of painted message rows: file rows with the mark that follows every download of
// the file, files the server deleted, pictures while they load and while they are held back from a
// stranger, a video's still card, and the album of the text's picture links. RowMedia is the row
// painter's side of them: it reads what changes while the messages stay (downloads, the upload of
// an own file, a video's learned length), repaints the row when that changes, lets held pictures
// through on a tap, and lays the video player over a row only while its video plays.
//
// The element's part of the code lives in message_row_media.cpp with RowMedia's.

// Qt first: moc reads this header.
#include <QObject>

#include "files/download_progress.h"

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

namespace doz {

class AppState;
class MessageElement;
class PacedLoopBuilder;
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

private:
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
    QSet<QString> _uploading;     // rows of own files being sent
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
};

} // namespace doz
