#pragma once

// The picture pieces of a message row: the preview of a local picture still being sent, the
// text of the placeholder that holds pictures and videos from strangers back, and the two openers
// of a row: one chat picture in the picture viewer, and a chat file downloaded and handed to the
// desktop's default application. Also the size text of these pieces and of the rows.

// Qt first: moc parses the standard library's concepts only after Qt's own.
#include <QWidget>

#include "files/download_progress.h"
#include "api/incoming_file.h"
#include "models/chat_file.h"

#include <QImage>
#include <QList>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class AppState;
struct AlbumPicture;
enum class PictureFit;

// A file size: whole kilobytes rounded up below 1 MiB ("0 KB", "1 KB", "1024 KB"), from there
// mebibytes with one decimal and a point in every language ("1.0 MB").
QString _size(qint64 bytes);

// The height of a picture's frame at a width: by the file's aspect ratio (4:3 when a side is
// missing), within 60..420, or 60..240 for the placeholder of a held-back file.
int pictureFrameHeight(qreal width, const ChatFile &file, bool strangerPlaceholder = false);

// Whether a file waits behind a tap: it came from a stranger and the chat is not known to be with
// someone who is not one (a person chat with a complete record not marked stranger).
bool heldFromStranger(const AppState &state, qint64 chatId, const ChatFile &file);

// The local picture of a file being sent: its placeholder until the preview bytes are read, and
// when there are none or they do not decode.
class IncomingImage : public QWidget {
    Q_OBJECT
public:
    // width and height: the box in logical pixels; none lets the parent size it.
    IncomingImage(IncomingFileRef file, QWidget *placeholder, PictureFit fit, int decodeWidth,
                  std::optional<qreal> width = std::nullopt, std::optional<qreal> height = std::nullopt,
                  QWidget *parent = nullptr);
    bool decoded() const { return !_image.isNull(); }
    QWidget *placeholder() const { return _placeholder; }
    // Rounds the picture's corners (smooth, painted) by radius; none by default.
    void setCornerRadius(qreal radius);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    static QCoro::Task<> _read(QPointer<IncomingImage> self, IncomingFileRef file, int decodeWidth);

    IncomingFileRef _file;
    QPointer<QWidget> _placeholder;
    PictureFit _fit;
    QImage _image;
    qreal _radius = 0;
};

// The text of the placeholder that holds files from a stranger back: "Bấm để tải ảnh (2 KB)" and the
// like.
QString strangerLoadText(const QList<ChatFile> &files);

// The album picture of a chat file: the full address, the viewer's download actions and caption,
// pictures through the state's cache, 410 counted as gone (and marked). An album's picture has the
// thumbnail address and checks the file before the viewer opens.
AlbumPicture chatAlbumPicture(QWidget *context, AppState &state, const ChatFile &file, bool album);

// One chat picture in the picture viewer; returns at once.
void _openViewer(QWidget *context, AppState &state, const ChatFile &file);

// Downloads the file (joining a download that runs) and opens it with the desktop's default
// application. Gone files and cancels end silently; other failures go to the state's notices.
QCoro::Task<> _openFile(QPointer<AppState> state, ChatFile file);

} // namespace doz
