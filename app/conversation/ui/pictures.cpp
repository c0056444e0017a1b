/*
 * Shows the pictures of a chat bubble and opens them. StrangerGate stands in front of files from
 * unknown senders and calls its child factory only once they are released, so nothing loads
 * earlier. ChatImage loads and paints a picture from the server, IncomingImage one read from a
 * local file. A tap on a ChatImage checks that the file still exists and then opens the viewer
 * with the callbacks chatAlbumPicture builds. A 410 answer is recorded in the shared files state,
 * and the coroutines hold QPointers because widgets and state can go while they wait.
 */
#include "conversation/ui/pictures.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "files/downloads.h"
#include "files/save_file.h"
#include "files/ui/device_saver.h"
#include "files/ui/picture_decode.h"
#include "l10n/l10n.h"
#include "models/chat_summary.h"
#include "state/chats_state.h"
#include "state/files.h"
#include "state/origins_state.h"
#include "state/state.h"
#include "storage/storage_format.h"
#include "conversation/ui/link_album.h"
#include "files/ui/download_actions.h"
#include "media/ui/picture_viewer.h"

#include <QBuffer>
#include <QHash>
#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSet>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

namespace doz {

// Kilobytes round up, so 1 byte reads "1 KB" and 1,536 bytes "2 KB"; zero and negative sizes read
// "0 KB". From 1 MiB on there is one decimal: 1,572,864 bytes read "1.5 MB".
QString _size(qint64 bytes)
{
    constexpr qint64 kMiB = 1'048'576;
    if (bytes < kMiB)
        return QString::number((std::max<qint64>(bytes, 0) + 1023) / 1024) + QStringLiteral(" KB");
    // The C locale's point, whatever the language.
    return QString::number(double(bytes) / double(kMiB), 'f', 1) + QStringLiteral(" MB");
}

// Without usable dimensions the picture counts as 4:3, so a width of 240 gives 180. A 1200 by 1600
// picture at width 240 gives 320, which a stranger's placeholder cuts to 240. The lower bound of
// 60 keeps very wide pictures tappable.
int pictureFrameHeight(qreal width, const ChatFile &file, bool strangerPlaceholder)
{
    const double aspect = file.width >= 1 && file.height >= 1 ? double(file.width) / double(file.height) : 4.0 / 3.0;
    const double height = width / aspect;
    return int(std::lround(std::clamp(height, 60.0, strangerPlaceholder ? 240.0 : 420.0)));
}

// Decides on the side of holding: a sender with no record, no person, or a person marked partial
// or stranger keeps the file held. Only a file flagged fromStranger gets this far.
bool heldFromStranger(const AppState &state, qint64 chatId, const ChatFile &file)
{
    if (!file.fromStranger)
        return false;
    std::optional<BotInfo> record;
    // An entry in bots() wins even when it has no person; the chat list is searched only when
    // there is no entry.
    const auto &bots = state.chatsState().bots();
    if (const auto found = bots.constFind(chatId); found != bots.cend()) {
        record = *found;
    } else {
        for (const ChatSummary &summary : state.chatsState().chats()) {
            if (summary.chat.id == chatId) {
                record = summary.chat;
                break;
            }
        }
    }
    const bool known = record && record->person && !record->person->partial && !record->person->stranger;
    return !known;
}

namespace {

QColor frameFill()
{
    const DozPalette &palette = DozPalette::current();
    return QColor::fromRgba(palette.isLight() ? palette.panelHigh : PictureTileOptions::kEmpty);
}

QColor mutedColour()
{
    return QColor::fromRgba(DozPalette::current().muted);
}

QPainterPath rounded(const QRectF &box, qreal radius)
{
    QPainterPath path;
    path.addRoundedRect(box, radius, radius);
    return path;
}

} // namespace

// ---- The single picture ----

ChatImage::ChatImage(const ChatFile &file, AppState &state, qreal width, QWidget *parent)
    : QWidget(parent), _file(file), _state(&state), _width(width)
{
    // The widget has its final size before a byte is loaded, so the picture's arrival does not
    // move the bubble's layout.
    setObjectName(QStringLiteral("picture-") + file.id);
    setFixedSize(int(std::lround(width)), pictureFrameHeight(width, file));
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(file.name);
    // The decode width is in device pixels: a width of 240 at a pixel ratio of 2 asks for 480.
    const int px = int(std::lround(devicePixelRatioF() * width));
    _source = fileImage(state.files().fileImage(file, file.hasThumb, px));
    // A source that is already settled is taken at once instead of waiting for its signals.
    // phaseChanged then fires inside the constructor, where no one can be connected yet, so an
    // owner has to read the phase after construction.
    if (_source->phase() != DecodedPicture::Phase::loading) {
        _take();
    } else {
        connect(_source.get(), &DecodedPicture::ready, this, &ChatImage::_take);
        connect(_source.get(), &DecodedPicture::failed, this, &ChatImage::_take);
    }
}

ChatImage::~ChatImage() = default;

// Moves the source's outcome into this widget's own phase. A 410 means the file is gone for good
// and has its own text; other failures show the broken picture icon.
void ChatImage::_take()
{
    if (_source->phase() == DecodedPicture::Phase::ready) {
        _image = _source->image();
        _phase = Phase::ready;
    } else if (_source->phase() == DecodedPicture::Phase::failed) {
        if (_source->status() == 410) {
            _phase = Phase::gone;
            _goneText = goneFileText(_file.kind, _file.size);
            // After this frame: the mark rebuilds the bubble, which then shows its gone row.
            QPointer<AppState> state = _state;
            const QString id = _file.id;
            // With this as the context, Qt drops the queued call if the widget is destroyed first.
            QMetaObject::invokeMethod(
                this,
                [state, id] {
                    if (state)
                        state->files().markFilesGone({id});
                },
                Qt::QueuedConnection);
        } else {
            _phase = Phase::failed;
        }
    }
    update();
    emit phaseChanged();
}

void ChatImage::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF box = rect();
    // The clip gives the corners their radius and also cuts off what a covering picture draws
    // beyond the box.
    painter.setClipPath(rounded(box, 10));
    painter.fillRect(box, frameFill());
    switch (_phase) {
    case Phase::loading:
        paintProgressRing(painter, QRectF(box.center().x() - 9, box.center().y() - 9, 18, 18), 2, mutedColour());
        return;
    case Phase::ready: {
        const QSizeF picture = _image.size();
        // The larger scale fills the box and centres the overflow: a 400 by 300 picture in a 200
        // by 200 box is scaled by 2/3 to about 267 by 200, starting near x = -33.
        const qreal scale = std::max(box.width() / picture.width(), box.height() / picture.height());
        const QSizeF shown = picture * scale;
        painter.drawImage(
            QRectF(QPointF((box.width() - shown.width()) / 2, (box.height() - shown.height()) / 2), shown), _image);
        return;
    }
    case Phase::gone: {
        QFont f = font();
        f.setPixelSize(13);
        painter.setFont(f);
        painter.setPen(mutedColour());
        painter.drawText(box.adjusted(8, 0, -8, 0), Qt::AlignCenter | Qt::TextWordWrap, _goneText);
        return;
    }
    case Phase::failed:
        paintPictureIcon(painter, PictureIcon::brokenPicture,
                         QRectF(box.center().x() - 15, box.center().y() - 15, 30, 30), mutedColour());
        return;
    }
}

void ChatImage::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore(); // the bubble's menu takes right-clicks
        return;
    }
    event->accept();
    _pressed = true;
}

void ChatImage::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    event->accept();
    // A release outside the widget cancels the tap, and the exchange clears the press in either
    // case.
    if (std::exchange(_pressed, false) && rect().contains(event->position().toPoint()))
        detach(_tap(), "open picture");
}

// The file and the pointers are copied into the coroutine before the first wait, because the
// widget may be destroyed during the check and its members with it.
QCoro::Task<> ChatImage::_tap()
{
    QPointer<ChatImage> self(this);
    QPointer<AppState> state = _state;
    const ChatFile file = _file;
    if (!state)
        co_return;
    const bool exists = co_await state->files().checkChatFile(file);
    // self is tested before isVisible is called on it. A picture hidden while the check ran does
    // not open a viewer.
    if (!exists || !self || !state || !self->isVisible())
        co_return;
    _openViewer(self, *state, file);
}

// ---- The local picture ----

IncomingImage::IncomingImage(IncomingFileRef file, QWidget *placeholder, PictureFit fit, int decodeWidth,
                             std::optional<qreal> width, std::optional<qreal> height, QWidget *parent)
    : QWidget(parent), _file(std::move(file)), _placeholder(placeholder), _fit(fit)
{
    // A dimension that is not given stays free for the surrounding layout to decide.
    if (width && height)
        setFixedSize(int(std::lround(*width)), int(std::lround(*height)));
    else if (width)
        setFixedWidth(int(std::lround(*width)));
    else if (height)
        setFixedHeight(int(std::lround(*height)));
    // The placeholder becomes a child and is owned from here on. There is no layout, so its
    // geometry is set by hand here and in resizeEvent.
    if (_placeholder) {
        _placeholder->setParent(this);
        _placeholder->setGeometry(rect());
        _placeholder->show();
    }
    detach(_read(this, _file, decodeWidth), "incoming picture preview");
}

// Works from its parameters, which live in the coroutine frame, and reaches the widget only
// through self. The widget may therefore go while the bytes are being read.
QCoro::Task<> IncomingImage::_read(QPointer<IncomingImage> self, IncomingFileRef file, int decodeWidth)
{
    std::optional<QByteArray> bytes;
    try {
        bytes = co_await file->previewBytes();
    } catch (...) {
        bytes.reset(); // unreadable: the placeholder stays
    }
    if (!self || !bytes)
        co_return;
    // The buffer reads straight from bytes without a copy. There is no further wait below, so self
    // stays valid to the end once it has been checked.
    QBuffer buffer(&*bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    // Only shrinks: 4000 by 3000 with a decode width of 800 becomes 800 by 600. The 64-bit product
    // cannot overflow for large heights, and the minimum of 1 keeps a very flat picture from
    // getting a height of zero. With an unknown size the picture is decoded in full.
    if (decodeWidth > 0 && size.isValid() && size.width() > decodeWidth)
        reader.setScaledSize(QSize(decodeWidth, std::max(1, int(qint64(size.height()) * decodeWidth / size.width()))));
    QImage image = reader.read();
    // Bytes that do not decode leave the placeholder standing, as unreadable ones do.
    if (image.isNull())
        co_return;
    self->_image = std::move(image);
    if (self->_placeholder)
        self->_placeholder->hide();
    self->update();
}

void IncomingImage::resizeEvent(QResizeEvent *)
{
    if (_placeholder)
        _placeholder->setGeometry(rect());
}

void IncomingImage::paintEvent(QPaintEvent *)
{
    // Until a picture is there the placeholder child does the painting.
    if (_image.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QSizeF box = size();
    const QSizeF picture = _image.size();
    // Cover takes the larger scale and crops, the other fit takes the smaller and leaves margins.
    // For 400 by 300 in a 200 by 200 box, cover shows about 267 by 200, the other 200 by 150 with
    // 25 free above and below.
    const qreal scale = _fit == PictureFit::cover
                            ? std::max(box.width() / picture.width(), box.height() / picture.height())
                            : std::min(box.width() / picture.width(), box.height() / picture.height());
    const QSizeF shown = picture * scale;
    painter.setClipRect(rect());
    painter.drawImage(QRectF(QPointF((box.width() - shown.width()) / 2, (box.height() - shown.height()) / 2), shown),
                      _image);
}

// ---- The stranger gate ----

namespace {

// The tappable stand-in of held files.
class GatePlaceholder : public QWidget {
public:
    // The list must not be empty, since the first file gives the icon, the name and the
    // proportions. StrangerGate::_update returns early for an empty list.
    GatePlaceholder(const QList<ChatFile> &files, qreal width, std::function<void()> onTap, QWidget *parent)
        : QWidget(parent), _video(files.first().isVideo()), _text(StrangerGate::loadText(files)),
          _onTap(std::move(onTap))
    {
        setObjectName(QStringLiteral("stranger-load-") + files.first().id);
        setFixedSize(int(std::lround(width)), pictureFrameHeight(width, files.first(), true));
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(_text);
        QFont f = font();
        f.setPixelSize(13);
        f.setWeight(QFont::DemiBold);
        setFont(f);
    }
    QString text() const { return _text; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = rect();
        painter.setPen(Qt::NoPen);
        painter.setBrush(frameFill());
        painter.drawRoundedRect(box, 10, 10);
        const QColor ink = QColor::fromRgba(DozPalette::current().text);
        const QFontMetricsF metrics(font());
        const QRectF textBox(8, 0, box.width() - 16, box.height());
        // The wrapped text is measured first so that icon, gap and text can be centred as one
        // block. With a frame 180 high and text 16 high the block is 28 + 6 + 16 = 50, the icon
        // starts at 65 and the text at 99.
        const QRectF bounds = metrics.boundingRect(textBox, Qt::AlignHCenter | Qt::TextWordWrap, _text);
        const qreal block = 28 + 6 + bounds.height();
        const qreal top = (box.height() - block) / 2;
        paintPictureIcon(painter, _video ? PictureIcon::videoCamera : PictureIcon::picture,
                         QRectF(box.center().x() - 14, top, 28, 28), ink);
        painter.setPen(ink);
        painter.drawText(QRectF(8, top + 34, box.width() - 16, bounds.height()), Qt::AlignHCenter | Qt::TextWordWrap,
                         _text);
    }
    void mousePressEvent(QMouseEvent *event) override
    {
        if (event->button() != Qt::LeftButton) {
            event->ignore();
            return;
        }
        event->accept();
        _pressed = true;
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() != Qt::LeftButton) {
            event->ignore();
            return;
        }
        event->accept();
        if (std::exchange(_pressed, false) && rect().contains(event->position().toPoint()) && _onTap)
            _onTap();
    }

private:
    bool _video;
    QString _text;
    std::function<void()> _onTap;
    bool _pressed = false;
};

} // namespace

StrangerGate::StrangerGate(AppState &state, qint64 chatId, QList<ChatFile> files, qreal width, Child child,
                           QWidget *parent)
    : QWidget(parent), _state(&state), _chatId(chatId), _files(std::move(files)), _width(width),
      _child(std::move(child))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // A file that is not held now is not expected to become held later, so a gate without held
    // files skips the connection and shows its child for good.
    const bool anyHeld = std::any_of(_files.cbegin(), _files.cend(),
                                     [&](const ChatFile &file) { return heldFromStranger(state, _chatId, file); });
    // Only a gate that holds something listens to the shown files.
    if (anyHeld)
        _listen = connect(&state.files().shownStrangerFiles, &ValueSignal::changed, this, &StrangerGate::_update);
    // The first call picks the placeholder or the child, so the factory may run before the
    // constructor has returned.
    _update();
}

// The size is the sum over the files: 300,000 and 400,000 bytes read as "684 KB".
QString StrangerGate::loadText(const QList<ChatFile> &files)
{
    qint64 total = 0;
    for (const ChatFile &file : files)
        total += file.size;
    const QString size = _size(total);
    if (files.size() == 1 && files.first().isVideo())
        return doz::trf("Bấm để tải video ({size})", {{QStringLiteral("size"), size}});
    if (files.size() == 1)
        return doz::trf("Bấm để tải ảnh ({size})", {{QStringLiteral("size"), size}});
    return doz::trf("Bấm để tải {n} ảnh ({size})",
                    {{QStringLiteral("n"), QString::number(files.size())}, {QStringLiteral("size"), size}});
}

// Files that are not held count as shown, so a mixed album waits only for its held ones. Without
// the state the answer is false and the gate stays shut.
bool StrangerGate::_allShown() const
{
    if (!_state)
        return false;
    const QSet<QString> &shown = _state->files().shownStrangerFiles.value();
    return std::all_of(_files.cbegin(), _files.cend(), [&](const ChatFile &file) {
        return !heldFromStranger(*_state, _chatId, file) || shown.contains(file.id);
    });
}

// Runs again at each change of the shown files, including those of other messages, so both
// branches return early when the right widget already stands.
void StrangerGate::_update()
{
    if (_files.isEmpty())
        return;
    if (_allShown()) {
        if (_shown)
            return;
        delete std::exchange(_placeholder, nullptr);
        // The factory is called only here, after the files are released, which is what keeps them
        // from loading earlier. If it returns null the gate stays empty and asks again at the next
        // change.
        _shown = _child ? _child() : nullptr;
        if (_shown)
            layout()->addWidget(_shown);
        updateGeometry();
        return;
    }
    // Held again (a new session): the child goes and nothing of it loads.
    delete std::exchange(_shown, nullptr);
    if (_placeholder)
        return;
    QPointer<AppState> state = _state;
    // The tap releases the whole album in one step. The callback holds copies of the ids and a
    // guarded state pointer, so it does not depend on the gate.
    QList<QString> ids;
    for (const ChatFile &file : std::as_const(_files))
        ids.append(file.id);
    _placeholder = new GatePlaceholder(
        _files, _width,
        [state, ids] {
            if (state)
                state->files().showStrangerFiles(ids);
        },
        this);
    layout()->addWidget(_placeholder);
    updateGeometry();
}

// ---- Openers ----

AlbumPicture chatAlbumPicture(QWidget *context, AppState &state, const ChatFile &file, bool album)
{
    QPointer<AppState> app(&state);
    QPointer<QWidget> where(context);
    // The gone state of this picture: the file's flag, and what the checks and loads learn.
    auto gone = std::make_shared<bool>(file.gone);
    // The callbacks below outlive this call. They hold the state through a QPointer and share one
    // gone flag, so what a load or a check learns is seen by isGone.
    AlbumPicture picture;
    picture.url = state.files().fileUrl(file);
    picture.headers = state.files().imageHeaders(file);
    // A plain pointer to the api object of the file's bot, not owned by the picture.
    picture.client = &state.origins().apiFor(file.botId);
    if (album && file.hasThumb)
        picture.thumbUrl = state.files().fileUrl(file, true);
    // Reads like "a.jpg · 1200×800 · 340 KB".
    picture.caption = file.name + QStringLiteral(" · ") + QString::number(file.width) + QChar(0x00D7)
                      + QString::number(file.height) + QStringLiteral(" · ") + _size(file.size);
    picture.onDownload = [where, app, file] { detach(downloadChatFile(where, app, file), "download picture"); };
    picture.onCancel = [app, file] {
        if (app)
            cancelChatDownload(*app, file);
    };
    picture.progress = watchChatDownload(state, file);
    // A thumb is used only when it is both asked for and present; otherwise the full picture is
    // taken at the given pixel width.
    picture.imageFor = [app, file](int pixelWidth, bool thumb) -> std::optional<PictureProvider> {
        if (!app)
            return std::nullopt;
        return app->files().fileImage(file, thumb && file.hasThumb, pixelWidth);
    };
    // Only a 410 counts as gone. For other errors it returns false and leaves the flag and the
    // files state alone.
    picture.goneWhen = [app, file, gone](const PictureLoadError &error) {
        if (error.status != 410)
            return false;
        *gone = true;
        if (app)
            app->files().markFilesGone({file.id});
        return true;
    };
    picture.isGone = [gone] { return *gone; };
    if (album) {
        // Checks an album picture before it is shown; a single picture was already checked by the
        // tap that opened it. The captures live in the closure and not in the coroutine frame, so
        // the closure must stay alive until the task has finished.
        picture.prepare = [app, file, gone]() -> QCoro::Task<bool> {
            if (!app)
                co_return false;
            const bool exists = co_await app->files().checkChatFile(file);
            if (!exists)
                *gone = true;
            co_return exists;
        };
    }
    return picture;
}

void _openViewer(QWidget *context, AppState &state, const ChatFile &file)
{
    detach(showPictureViewer(context, {chatAlbumPicture(context, state, file, false)}, 0), "picture viewer");
}

// Checks the file, gets its link, starts the download and opens the result, testing the state
// again after a wait because a session can end meanwhile. Failures become notices here, so the
// caller has nothing to catch.
QCoro::Task<> _openFile(QPointer<AppState> state, ChatFile file)
{
    if (!state)
        co_return;
    try {
        const bool exists = co_await state->files().checkChatFile(file);
        if (!exists || !state)
            co_return;
        // Kept as a named local because the coroutine reads its captures from the closure, which
        // has to last until the wait on chained below is over.
        auto steps = [state, file]() -> QCoro::Task<> {
            if (!state)
                co_return;
            // The link is not needed to open the file here, but a failure to get it ends the attempt.
            auto link = state->files().fileLink(file);
            co_await std::move(link);
            if (!state)
                co_return;
            auto job = state->downloads().start(file);
            watchChatDownload(*state, file);
            // The opening waits on the job's completion, so a failed or cancelled download
            // surfaces at the co_await and reaches the handlers below.
            auto opening = openFileLink(job->done());
            co_await std::move(opening);
        };
        auto chained = withChatDownload(*state, file, steps);
        co_await std::move(chained);
    } catch (const DownloadCancelled &) {
        // A cancel ends silently.
    } catch (const ApiException &e) {
        // When fileGoneError takes the error as a gone file, no further notice is raised here.
        if (state && !state->files().fileGoneError(file, e))
            emit state->notices(e.message);
    } catch (...) {
        if (state)
            emit state->notices(doz::tr("Không tải được tệp."));
    }
}

// ---- The bubble's entries ----

} // namespace doz
