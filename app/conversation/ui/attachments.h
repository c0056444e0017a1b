#pragma once

// How files reach the composer besides a drop: the open panel behind a replaceable hook, and the
// paste shortcut, which takes copied files or a picture from the clipboard.

// Qt first: moc reads this header.
#include <QObject>

#include "api/incoming_file.h"

#include <QByteArray>
#include <QList>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

class QKeyEvent;
class QMimeData;

namespace doz {

// Opens the file panel and answers the chosen files (empty when cancelled). Tests replace it.
using PickFiles = std::function<QCoro::Task<QList<IncomingFileRef>>()>;
extern PickFiles chatPickFiles;
QCoro::Task<QList<IncomingFileRef>> pickFilesWithPanel();

// PNG bytes of a clipboard picture: PNG bytes as they are, any other format the image reader
// knows re-encoded; none when the bytes do not decode.
std::optional<QByteArray> clipboardPictureToPng(const QByteArray &bytes);
// The same on a short-lived worker thread (the bytes are copied there and back).
QCoro::Task<std::optional<QByteArray>> clipboardPictureToPngOnWorker(QByteArray bytes);
// How many of those conversions are still running (a test waits for them before it ends).
int pastedPicturesConverting();

// The two things a paste asks of the clipboard: the paths of copied local files, and the bytes of
// a picture ("image/png" as given, else the first picture format it offers).
QStringList clipboardFilePaths(const QMimeData *data);
QByteArray clipboardPictureBytes(const QMimeData *data);

// Watches every key press of the application while started; a paste shortcut (Ctrl or Meta with
// V, Shift with Insert, nothing else held) hands copied files, or else a copied picture as a PNG
// named "anh-dan-<ms>.png", on (filesPasted). It takes the key only when copied files are
// staged, so their file:// paths never land in the focused field; otherwise that field still
// pastes the text. _onKey answers whether it took the key.
class AttachmentListener : public QObject {
    Q_OBJECT
public:
    explicit AttachmentListener(QObject *parent = nullptr);
    ~AttachmentListener() override;

    void start();
    void stop();
    bool _onKey(const QKeyEvent &event);
    QCoro::Task<> _paste();

signals:
    // The receiver owns the files (and disposes of them when it cannot take them).
    void filesPasted(QList<doz::IncomingFileRef> files);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool _started = false;
};

} // namespace doz
