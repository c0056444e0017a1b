/*
 * Brings files into the application by an open panel or by a paste, as IncomingFile references. A
 * started AttachmentListener filters the application's events, and a paste shortcut starts _paste
 * as a detached coroutine. That coroutine tries the copied file paths first, then the clipboard's
 * picture, and reports what it got through filesPasted. A picture is converted on a worker thread,
 * which shares one job record with the coroutine waiting for it. The count of running conversions
 * is raised and lowered on the UI thread, so it needs no lock.
 */
#include "conversation/ui/attachments.h"

#include "base/detach.h"
#include "base/serial_chain.h"
#include "widgets/file_panels.h"
#include "widgets/controls/drop_area.h"

#include <QBuffer>
#include <QClipboard>
#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QKeyEvent>
#include <QMimeData>
#include <QPointer>
#include <QThread>
#include <QUrl>
#include <QWidget>

#include <memory>

namespace doz {

PickFiles chatPickFiles = pickFilesWithPanel;

QCoro::Task<QList<IncomingFileRef>> pickFilesWithPanel()
{
    // The task sits in a named local, so it lives in the coroutine frame until the await is over.
    auto pick = pickIncomingFiles();
    co_return co_await pick;
}

std::optional<QByteArray> clipboardPictureToPng(const QByteArray &bytes)
{
    // Bytes of nine or more that start with the PNG signature's first four go out undecoded, so a
    // success here does not prove that the picture can be read.
    if (bytes.size() > 8 && bytes.startsWith("\x89PNG"))
        return bytes;
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    // No format is named, so the reader finds it from the bytes themselves.
    QImageReader reader(&buffer);
    QImage image;
    if (!reader.read(&image) || image.isNull())
        return std::nullopt;
    QByteArray png;
    QBuffer out(&png);
    out.open(QIODevice::WriteOnly);
    if (!image.save(&out, "PNG"))
        return std::nullopt;
    return png;
}

namespace {

int g_converting = 0; // touched on the UI thread only

} // namespace

int pastedPicturesConverting()
{
    return g_converting;
}

QCoro::Task<std::optional<QByteArray>> clipboardPictureToPngOnWorker(QByteArray bytes)
{
    struct Job {
        std::optional<QByteArray> png;
        std::shared_ptr<ChainGate> done = std::make_shared<ChainGate>();
    };
    // The worker, the finished handler and the coroutine share the job, so whichever ends last
    // releases it.
    auto job = std::make_shared<Job>();
    QThread *worker = QThread::create([job, bytes = std::move(bytes)] { job->png = clipboardPictureToPng(bytes); });
    worker->setObjectName(QStringLiteral("zazazid-paste"));
    // The finished signal reaches the UI thread after the worker's last write to the job.
    QObject::connect(worker, &QThread::finished, QCoreApplication::instance(), [job, worker] {
        // The count drops before the gate opens, so a coroutine woken by the gate no longer finds
        // its own conversion in it.
        --g_converting;
        worker->deleteLater();
        job->done->open();
    });
    // The count goes up and the finished handler is connected before the start, so even a worker
    // that ends at once is counted and noticed.
    ++g_converting;
    worker->start();
    ChainGate::Awaiter finished{job->done};
    co_await finished;
    co_return std::move(job->png);
}

QStringList clipboardFilePaths(const QMimeData *data)
{
    QStringList paths;
    if (!data || !data->hasUrls())
        return paths;
    for (const QUrl &url : data->urls()) {
        // Web addresses are passed over: a copied link alone gives an empty list, and the paste
        // goes on to look for a picture.
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    }
    return paths;
}

QByteArray clipboardPictureBytes(const QMimeData *data)
{
    if (!data)
        return {};
    if (data->hasFormat(QStringLiteral("image/png")))
        return data->data(QStringLiteral("image/png"));
    // The first picture format in the offered order decides, even when its data turn out empty;
    // later formats are not tried.
    for (const QString &format : data->formats()) {
        if (format.startsWith(QLatin1String("image/")))
            return data->data(format);
    }
    return {};
}

AttachmentListener::AttachmentListener(QObject *parent) : QObject(parent) {}

AttachmentListener::~AttachmentListener()
{
    stop();
}

void AttachmentListener::start()
{
    // A repeated start changes nothing, so a single stop is enough to end the watching.
    if (_started)
        return;
    _started = true;
    qApp->installEventFilter(this);
}

void AttachmentListener::stop()
{
    if (!_started)
        return;
    _started = false;
    qApp->removeEventFilter(this);
}

bool AttachmentListener::eventFilter(QObject *watched, QEvent *event)
{
    // A key press travels up from the focused widget through its parents: it counts once, at its
    // first receiver (the focused widget, or the window when nothing has the focus).
    if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
        QWidget *focus = QApplication::focusWidget();
        auto *widget = static_cast<QWidget *>(watched);
        // Returning true ends the event here, and the focused widget does not get the key.
        if ((focus ? widget == focus : widget->isWindow()) && _onKey(*static_cast<QKeyEvent *>(event)))
            return true;
    }
    return QObject::eventFilter(watched, event);
}

bool AttachmentListener::_onKey(const QKeyEvent &event)
{
    if (event.type() != QEvent::KeyPress)
        return false;
    // The keypad flag is dropped, so Shift with the keypad's Insert counts too. The comparisons
    // below are exact: Ctrl+Shift+V is no paste.
    const Qt::KeyboardModifiers mods = event.modifiers() & ~Qt::KeypadModifier;
    const bool paste = (event.key() == Qt::Key_V && (mods == Qt::ControlModifier || mods == Qt::MetaModifier))
                       || (event.key() == Qt::Key_Insert && mods == Qt::ShiftModifier);
    if (!paste)
        return false;
    detach(_paste(), "paste");
    // Copied files are staged; the focused field does not also type their file:// paths as text.
    const QClipboard *clipboard = QGuiApplication::clipboard();
    return !clipboardFilePaths(clipboard ? clipboard->mimeData() : nullptr).isEmpty();
}

QCoro::Task<> AttachmentListener::_paste()
{
    // The listener may be destroyed during an await; the guarded pointer tells, and it is tested
    // before each emit that follows one.
    QPointer<AttachmentListener> self(this);
    const QClipboard *clipboard = QGuiApplication::clipboard();
    const QMimeData *data = clipboard ? clipboard->mimeData() : nullptr;
    const QStringList paths = clipboardFilePaths(data);
    if (!paths.isEmpty()) {
        QList<IncomingFileRef> files;
        for (const QString &path : paths) {
            const std::optional<DroppedFile> found = DroppedFile::fromPath(path);
            if (!found)
                continue;
            // A file that throws while it is opened is skipped, and the remaining ones still get
            // their turn.
            try {
                auto make = IncomingFile::fromXFile(xFileOf(*found));
                IncomingFileRef file = co_await make;
                if (file)
                    files.append(file);
            } catch (...) {
            }
        }
        // With the listener gone nobody receives the files, so they are disposed of here.
        if (!self) {
            for (const IncomingFileRef &file : files)
                file->dispose();
            co_return;
        }
        if (!files.isEmpty()) {
            emit filesPasted(files);
            co_return;
        }
    }
    const QByteArray bytes = clipboardPictureBytes(data);
    if (bytes.isEmpty())
        co_return;
    auto convert = clipboardPictureToPngOnWorker(bytes);
    const std::optional<QByteArray> png = co_await convert;
    if (!self || !png || png->isEmpty())
        co_return;
    const QString name = QStringLiteral("anh-dan-") + QString::number(QDateTime::currentMSecsSinceEpoch())
                         + QStringLiteral(".png");
    emit filesPasted({std::make_shared<IncomingFile>(name, *png, QStringLiteral("image/png"))});
}

} // namespace doz
