/*
 * Draws the preview of a picture being sent, words the placeholder for held-back files, and opens
 * chat pictures and files. IncomingImage starts a detached read when it is built and swaps its
 * placeholder for the decoded image. chatAlbumPicture packs a chat file into callbacks for the
 * picture viewer, which _openViewer shows, while _openFile checks, downloads and opens a file as a
 * coroutine. Work that outlasts its caller holds the widget or the state through a QPointer and
 * tests it before using it again, since either can be destroyed during a wait.
 */
#include "messages/ui/pictures.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "state/downloads.h"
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
#include "media/ui/link_album.h"
#include "files/ui/download_actions.h"
#include "media/ui/picture_viewer.h"
#include "widgets/rounded_picture.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <utility>

namespace doz {

QString _size(qint64 bytes)
{
    constexpr qint64 kMiB = 1'048'576;
    // Adding 1023 before the division rounds up: 2049 bytes give 3072 / 1024, so "3 KB". A
    // negative size counts as 0.
    if (bytes < kMiB)
        return QString::number((std::max<qint64>(bytes, 0) + 1023) / 1024) + QStringLiteral(" KB");
    // The C locale's point, whatever the language.
    return QString::number(double(bytes) / double(kMiB), 'f', 1) + QStringLiteral(" MB");
}

int pictureFrameHeight(qreal width, const ChatFile &file, bool strangerPlaceholder)
{
    // At width 300 a 1000 by 2000 file gives 600, cut to 420, or to 240 for the placeholder. With
    // a side missing, 4:3 gives 225.
    const double aspect = file.width >= 1 && file.height >= 1 ? double(file.width) / double(file.height) : 4.0 / 3.0;
    const double height = width / aspect;
    return int(std::lround(std::clamp(height, 60.0, strangerPlaceholder ? 240.0 : 420.0)));
}

bool heldFromStranger(const AppState &state, qint64 chatId, const ChatFile &file)
{
    if (!file.fromStranger)
        return false;
    // A record in bots() wins, even a partial one; the chat list is searched only when bots() has
    // none for this chat.
    std::optional<BotInfo> record;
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
    // Anything short of a complete person record keeps the file held: no record, one without
    // person data, a partial one or one marked stranger.
    const bool known = record && record->person && !record->person->partial && !record->person->stranger;
    return !known;
}

// ---- The local picture ----

IncomingImage::IncomingImage(IncomingFileRef file, QWidget *placeholder, PictureFit fit, int decodeWidth,
                             std::optional<qreal> width, std::optional<qreal> height, QWidget *parent)
    : QWidget(parent), _file(std::move(file)), _placeholder(placeholder), _fit(fit)
{
    if (width && height)
        setFixedSize(int(std::lround(*width)), int(std::lround(*height)));
    else if (width)
        setFixedWidth(int(std::lround(*width)));
    else if (height)
        setFixedHeight(int(std::lround(*height)));
    if (_placeholder) {
        // The placeholder becomes a child and is deleted with this widget. setParent hides a
        // widget, so show has to follow.
        _placeholder->setParent(this);
        _placeholder->setGeometry(rect());
        _placeholder->show();
    }
    // The file parameter has been moved from by now, so the read takes its copy from _file.
    detach(_read(this, _file, decodeWidth), "incoming picture preview");
}

QCoro::Task<> IncomingImage::_read(QPointer<IncomingImage> self, IncomingFileRef file, int decodeWidth)
{
    std::optional<QByteArray> bytes;
    try {
        bytes = co_await file->previewBytes();
    } catch (...) {
        bytes.reset(); // unreadable: the placeholder stays
    }
    // The widget may have been destroyed during the wait. The function is static and works on its
    // own copies, so nothing of the widget is touched before this test.
    if (!self || !bytes)
        co_return;
    QImage image = decodePictureAt(*bytes, decodeWidth);
    // Bytes that do not decode leave _image null: paintEvent draws nothing and the placeholder
    // stays visible.
    if (image.isNull())
        co_return;
    self->_image = std::move(image);
    if (self->_placeholder)
        self->_placeholder->hide();
    self->update();
}

void IncomingImage::setCornerRadius(qreal radius)
{
    _radius = radius;
    update();
}

void IncomingImage::resizeEvent(QResizeEvent *)
{
    if (_placeholder)
        _placeholder->setGeometry(rect());
}

void IncomingImage::paintEvent(QPaintEvent *)
{
    if (_image.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QSizeF box = size();
    const QSizeF picture = _image.size();
    // The larger scale fills the box, the smaller one fits inside it. A 400 by 200 picture in a
    // 100 by 100 box is scaled by 0.5 to 200 by 100 for cover, starting at x = -50, and otherwise
    // by 0.25 to 100 by 50, starting at y = 25.
    const qreal scale = _fit == PictureFit::cover
                            ? std::max(box.width() / picture.width(), box.height() / picture.height())
                            : std::min(box.width() / picture.width(), box.height() / picture.height());
    const QSizeF shown = picture * scale;
    const QRectF target(QPointF((box.width() - shown.width()) / 2, (box.height() - shown.height()) / 2), shown);
    if (_radius > 0) {
        // The intersection is the part of the picture that shows, so the rounding falls on the
        // picture's own corners when it is smaller than the box, and on the box's corners when it
        // overhangs.
        fillShapeWithImage(painter, roundedShape(QRectF(rect()).intersected(target), _radius), _image, target);
        return;
    }
    painter.setClipRect(rect());
    painter.drawImage(target, _image);
}

// ---- The stranger gate ----

QString strangerLoadText(const QList<ChatFile> &files)
{
    qint64 total = 0;
    for (const ChatFile &file : files)
        total += file.size;
    const QString size = _size(total);
    if (files.size() == 1 && files.first().isVideo())
        return doz::trf("Bấm để tải video ({size})", {{QStringLiteral("size"), size}});
    if (files.size() == 1)
        return doz::trf("Bấm để tải ảnh ({size})", {{QStringLiteral("size"), size}});
    // Two or more files share this wording whatever their kinds. An empty list also gets here and
    // reads as 0 with "0 KB".
    return doz::trf("Bấm để tải {n} ảnh ({size})",
                    {{QStringLiteral("n"), QString::number(files.size())}, {QStringLiteral("size"), size}});
}

// ---- Openers ----

AlbumPicture chatAlbumPicture(QWidget *context, AppState &state, const ChatFile &file, bool album)
{
    // The callbacks below can run after this call has returned, so they hold the state and the
    // widget weakly.
    QPointer<AppState> app(&state);
    QPointer<QWidget> where(context);
    // The gone state of this picture: the file's flag, and what the checks and loads learn.
    auto gone = std::make_shared<bool>(file.gone);
    // The callbacks share the one flag through the pointer: what goneWhen or prepare learns,
    // isGone reports.
    AlbumPicture picture;
    picture.url = state.files().fileUrl(file);
    picture.headers = state.files().imageHeaders(file);
    picture.client = &state.origins().apiFor(file.botId);
    if (album && file.hasThumb)
        picture.thumbUrl = state.files().fileUrl(file, true);
    // Reads like "a.jpg · 800×600 · 120 KB"; 0x00D7 is the multiplication sign.
    picture.caption = file.name + QStringLiteral(" · ") + QString::number(file.width) + QChar(0x00D7)
                      + QString::number(file.height) + QStringLiteral(" · ") + _size(file.size);
    picture.onDownload = [where, app, file] { detach(downloadChatFile(where, app, file), "download picture"); };
    picture.onCancel = [app, file] {
        if (app)
            cancelChatDownload(*app, file);
    };
    picture.progress = watchChatDownload(state, file);
    picture.imageFor = [app, file](int pixelWidth, bool thumb) -> std::optional<PictureProvider> {
        if (!app)
            return std::nullopt;
        // A thumbnail is asked for only when the file has one; otherwise the request falls back to
        // the full picture.
        return app->files().fileImage(file, thumb && file.hasThumb, pixelWidth);
    };
    picture.goneWhen = [app, file, gone](const PictureLoadError &error) {
        // Other statuses leave the flag as it is, so a passing failure does not turn the picture
        // into a gone one.
        if (error.status != 410)
            return false;
        *gone = true;
        if (app)
            app->files().markFilesGone({file.id});
        return true;
    };
    picture.isGone = [gone] { return *gone; };
    if (album) {
        // The captures live in the closure, not in the coroutine, and gone is read after the wait,
        // so prepare must stay alive until the task it returned has ended.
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
    // With album false the picture has neither a thumbnail address nor a prepare step.
    detach(showPictureViewer(context, {chatAlbumPicture(context, state, file, false)}, 0), "picture viewer");
}

QCoro::Task<> _openFile(QPointer<AppState> state, ChatFile file)
{
    if (!state)
        co_return;
    try {
        const bool exists = co_await state->files().checkChatFile(file);
        // The state is tested again because it may have been destroyed while the check ran.
        if (!exists || !state)
            co_return;
        // A coroutine lambda reads its captures from the closure object. As a named local, steps
        // lives until chained has been awaited below.
        auto steps = [state, file]() -> QCoro::Task<> {
            if (!state)
                co_return;
            // The link is not needed to open the file here, but a failure to get it ends the attempt.
            auto link = state->files().fileLink(file);
            co_await std::move(link);
            // The state can also go during the link wait, and both the download and its watcher
            // need it.
            if (!state)
                co_return;
            auto job = state->downloads().start(file);
            watchChatDownload(*state, file);
            auto opening = openFileLink(job->done());
            co_await std::move(opening);
        };
        auto chained = withChatDownload(*state, file, steps);
        co_await std::move(chained);
    } catch (const DownloadCancelled &) {
        // A cancel ends silently.
    } catch (const ApiException &e) {
        // When fileGoneError returns true no notice is shown; for other API errors the user sees
        // the exception's own message.
        if (state && !state->files().fileGoneError(file, e))
            emit state->notices(e.message);
    } catch (...) {
        // Failures of other kinds get one general text, since nothing is known here about what was
        // thrown.
        if (state)
            emit state->notices(doz::tr("Không tải được tệp."));
    }
}

} // namespace doz
