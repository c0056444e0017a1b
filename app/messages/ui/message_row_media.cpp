/*
 * Works out, measures and draws the media of a message row (pictures, videos, files, notes for
 * deleted files, pictures being sent, link albums) and runs the downloads, previews and video
 * players behind them. The element half derives its lists once and turns them into boxes and
 * paint, holding no connection to the app. The other half reads the app's state: it decides before
 * layout whether stranger files are held back, hands over fresh progress at each paint, and loads
 * pictures that arrive later. Results come back through setters that clear the element's width
 * when the layout changes and its picture key when the look does. The rectangles noted while
 * painting tell late arrivals what to repaint, until released() forgets the row.
 */
#include "messages/ui/message_row_media.h"

#include "api/api.h"
#include "appearance/doz_palette.h"
#include "appearance/paced.h"
#include "base/detach.h"
#include "api/incoming_file.h"
#include "media/ui/link_album.h"
#include "messages/ui/message_list.h"
#include "messages/ui/message_row_element.h"
#include "messages/ui/pictures.h"
#include "widgets/bubble_icons.h"
#include "files/ui/download_actions.h"
#include "files/ui/download_button.h"
#include "files/ui/picture_decode.h"
#include "l10n/l10n.h"
#include "media/ui/picture_viewer.h"
#include "media/ui/video_bubble.h"
#include "media/ui/video_player.h"
#include "models/chat_summary.h"
#include "state/chats_state.h"
#include "state/files.h"
#include "state/sends_state.h"
#include "state/state.h"
#include "state/voice_state.h"
#include "storage/storage_format.h"
#include "voice/voice_player.h"
#include "widgets/rounded_picture.h"

#include <QFont>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

// The image links of one message's text, kept for the text last asked: a row made again for a
// change beside its text (a reaction, a read mark) does not scan a long text again. The kept copy
// shares the text's buffer, so an equal address and size is the same text.
QStringList keptImageLinks(const QString &text)
{
    struct Kept {
        QString text;
        QStringList links;
    };
    // One slot serves all rows, so two long texts asked in turn are scanned again at each switch.
    // It is a plain static without a lock, so callers must stay on one thread.
    static Kept kept;
    // Comparing address and size costs the same for any length of text. It holds because kept.text
    // keeps its buffer alive, so the address cannot pass to another text; an equal text in a
    // different buffer is just scanned once more.
    if (kept.text.constData() != text.constData() || kept.text.size() != text.size()) {
        kept.text = text;
        kept.links = imageLinks(text);
    }
    return kept.links;
}

// The measures of the widget views these parts stand for.
constexpr int kMediaFileRing = 36;
// Centred in the 36 pixel column, the mark leaves (36 - 28) / 2 = 4 pixels on either side.
constexpr int kMediaFileMark = 28; // the download mark inside the ring's column
constexpr int kMediaFilePad = 10;
constexpr int kMediaGoneIcon = 18;
constexpr int kMediaButton = 36;  // the download button of a video's still card
constexpr int kMediaStaged = 160; // the height of an own picture still being sent

// A size of 0 keeps the application font's own size, so such text follows the app's font while a
// given size is fixed in pixels.
QFont mediaFont(int pixels = 0, QFont::Weight weight = QFont::Normal)
{
    QFont font;
    if (pixels > 0)
        font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

QFont mediaNameFont()
{
    return mediaFont(0, QFont::DemiBold);
}

QFont mediaSizeFont()
{
    return mediaFont(12);
}

// A file's name in at most two lines of the width, the second cut with an ellipsis.
QStringList mediaNameLines(const QString &name, const QFont &font, int width)
{
    QStringList lines;
    QTextLayout layout(name, font);
    layout.beginLayout();
    while (lines.size() < 2) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // A narrow bubble can leave a width of zero or less once the paddings are taken off; the
        // layout still gets one pixel to work with.
        line.setLineWidth(std::max(1, width));
        // The second line takes the whole rest of the name, not just what the layout would fit
        // there, so that the ellipsis stands for all that is cut.
        if (lines.size() == 1) {
            lines.append(QFontMetrics(font).elidedText(name.mid(line.textStart()), Qt::ElideRight, width));
            break;
        }
        lines.append(name.mid(line.textStart(), line.textLength()));
    }
    layout.endLayout();
    // Callers multiply the number of lines by the line height, so the answer has at least one
    // entry, a blank one if the layout gave none.
    if (lines.isEmpty())
        lines.append(QString());
    return lines;
}

// "12 KB · bấm để tải" for a file the server has, the size alone for one still being sent.
QString mediaSizeLine(const ChatFile &file)
{
    QString line = _size(file.size);
    if (!file.id.isEmpty())
        line += QStringLiteral(" · ") + doz::tr("bấm để tải");
    return line;
}

QColor mediaFrameFill(const DozPalette &palette)
{
    return QColor::fromRgba(palette.isLight() ? palette.panelHigh : PictureTileOptions::kEmpty);
}

QPainterPath mediaRounded(const QRectF &box, qreal radius)
{
    QPainterPath path;
    path.addRoundedRect(box, radius, radius);
    return path;
}

// An image covering box, centred and cut to its rounded shape with smooth corners.
void mediaCover(QPainter &painter, const QRectF &box, const QImage &image, qreal radius)
{
    fillShapeWithImage(painter, mediaRounded(box, radius), image, coverTarget(box, image.size()));
}

// A rounded fill with smooth corners.
void mediaFill(QPainter &painter, const QRectF &box, qreal radius, const QColor &fill)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(mediaRounded(box, radius), fill);
    painter.restore();
}

// The length stands before the size once it has been learned for this video's id; until then the
// chip shows the size alone.
QString mediaChip(const ChatFile &video)
{
    const QString size = _size(video.size);
    const auto learned = VideoBubble::_durations().constFind(video.id);
    return learned == VideoBubble::_durations().constEnd() ? size : videoTime(*learned) + QStringLiteral(" · ") + size;
}

// No progress at all counts as idle, as does any phase besides waiting and running. The rings, the
// look lines and the choice between cancel and download on a tap all rest on this test.
bool mediaActive(const std::optional<DownloadProgress> &progress)
{
    return progress && (progress->phase == DownloadPhase::waiting || progress->phase == DownloadPhase::running);
}

} // namespace

// ---- The element's media parts ----

void MessageElement::_deriveMedia()
{
    // Links show under the last segment of a row alone: with a segmentCount of 3, segment 2
    // collects them, and with a count of 1, segment 0 does. The lists below are appended to
    // without being cleared, so a second run on the same element would double them.
    const bool last = _row.segment == _row.segmentCount - 1;
    QStringList texts;
    for (const ChatMessage &m : _row.messages) {
        if (m.file && m.file->gone)
            _goneFiles.append(*m.file);
        else if (m.pending && m.file && m.file->isImage())
            _staged.append(m);
        if (last && !m.text.isEmpty())
            texts.append(m.text);
    }
    // A single text goes through the kept links. Several texts are joined into a new string whose
    // buffer is fresh each time, so keeping it would gain nothing.
    if (last)
        _links = texts.size() == 1 ? keptImageLinks(texts.first()) : imageLinks(texts.join(QLatin1Char('\n')));
    // One flag per picture, which is why _pictures must be filled before this runs;
    // setPictureFailed() checks its index against this list.
    _pictureFailed = QList<bool>(_pictures.size(), false);
}

void MessageElement::setLinkAlbum(bool shown)
{
    if (shown == _linkAlbumShown)
        return;
    _linkAlbumShown = shown;
    _width = -1; // laid out again
    _pictureKey = 0;
}

// Takes the state that RowMedia::painting() gathers at each paint. An equal state returns early
// and leaves the drawn picture valid. An upload going from 0.12 to 0.40 redraws within the old
// layout; the layout is done again when the upload appears or goes.
void MessageElement::setMediaLive(RowMediaLive live)
{
    if (live == _mediaLive)
        return;
    // The upload's percentage widens the meta line.
    if (live.upload.has_value() != _mediaLive.upload.has_value())
        _width = -1;
    _mediaLive = std::move(live);
    _pictureKey = 0;
}

void MessageElement::setPictureFailed(int index)
{
    if (index < 0 || index >= _pictureFailed.size())
        return;
    _pictureFailed[index] = true;
    _pictureKey = 0;
}

// Previews arrive one by one and in any order. The image list stays empty until the first of them,
// so readers must check their index against its size and treat a null image as not read yet.
void MessageElement::setStagedPicture(int index, const QImage &image)
{
    if (index < 0 || index >= _staged.size())
        return;
    if (_stagedImages.size() != _staged.size())
        _stagedImages.resize(_staged.size());
    _stagedImages[index] = image;
    _pictureKey = 0;
}

// Follows the same rule as the staged pictures: an index past the links is ignored, and the list
// of images gets its full length with the first one that arrives.
void MessageElement::setLinkPicture(int index, const QImage &image)
{
    if (index < 0 || index >= _links.size())
        return;
    if (_linkImages.size() != _links.size())
        _linkImages.resize(_links.size());
    _linkImages[index] = image;
    _pictureKey = 0;
}

QSize MessageElement::_videoSize(int media, const ChatFile &video) const
{
    // A held video takes the height of the placeholder frame instead of its own shape, so letting
    // it through can change the row's height. That is why RowMedia has the list measure again when
    // the shown files change.
    if (_held)
        return {media, pictureFrameHeight(media, video, true)};
    const QSizeF size = VideoBubble::sizeFor(media, video.width, video.height);
    return {int(std::lround(size.width())), int(std::lround(size.height()))};
}

QSize MessageElement::_fileRowSize(const ChatFile &file, int maxInner) const
{
    const QFont name = mediaNameFont();
    // Whole pixels past the shaped widths, so that a name that fits is never wrapped or cut.
    const int text = int(std::ceil(std::max(QFontMetricsF(name).horizontalAdvance(file.name),
                                            QFontMetricsF(mediaSizeFont()).horizontalAdvance(mediaSizeLine(file)))))
                     + 2;
    // A name measured at 100.3 pixels gives a text of 101 + 2 = 103 and a width of 10 + 36 + 10 +
    // 103 + 10 + 1 = 170, if maxInner allows it. The text width taken back from that is 170 - 66 =
    // 104, so the name stays on one line.
    const int width = std::min(maxInner, kMediaFilePad + kMediaFileRing + 10 + text + kMediaFilePad + 1);
    const int textWidth = width - kMediaFilePad - kMediaFileRing - 10 - kMediaFilePad;
    // The lines are counted with the same function, font and paddings that _paintMedia() uses.
    // Change one side and names are cut or overlap the size line.
    const int lines = int(mediaNameLines(file.name, name, textWidth).size());
    const int height = lines * QFontMetrics(name).height() + 2 + QFontMetrics(mediaSizeFont()).height();
    // With a name line of 16 and a size line of 14 pixels, one line needs 32, which the ring
    // raises to 36, and the row is 56 high. Two lines need 48 and make it 68.
    return {width, std::max(kMediaFileRing, height) + 2 * kMediaFilePad};
}

int MessageElement::_heldHeight(int media) const
{
    // All held pictures of a row share one placeholder, so the first picture alone sets its
    // height, and a row without pictures needs none.
    return _pictures.isEmpty() ? 0 : pictureFrameHeight(media, _pictures.first(), true);
}

// Lists the boxes for one of two places in the row: the link album when asked for what follows the
// text, else the deleted files and the pictures being sent. Real pictures, videos and files are
// not among them.
QList<MessageElement::MediaPiece> MessageElement::_mediaPieces(int media, int maxInner, bool afterText) const
{
    QList<MediaPiece> pieces;
    if (afterText) {
        const QStringList &links = linkPictures();
        if (!links.isEmpty())
            pieces.append({RowHit::Part::linkAlbum, albumHeight(media, int(links.size())), media, 0});
        return pieces;
    }
    const QFontMetrics metrics(mediaFont());
    for (int i = 0; i < _goneFiles.size(); ++i) {
        const QString text = goneFileText(_goneFiles[i].kind, _goneFiles[i].size);
        // The two spare pixels keep rounding from cutting a text that fits: the paddings and icon
        // added below are the same 46 pixels that the painting takes off again.
        const int width = int(std::ceil(QFontMetricsF(mediaFont()).horizontalAdvance(text))) + 2;
        pieces.append({RowHit::Part::bubble, std::max(kMediaGoneIcon, metrics.height()) + 16,
                       std::min(maxInner, 10 + kMediaGoneIcon + 8 + width + 10), i});
    }
    // Boxes past the gone files are the staged pictures.
    for (int i = 0; i < _staged.size(); ++i)
        pieces.append({RowHit::Part::bubble, kMediaStaged, media, int(_goneFiles.size()) + i});
    return pieces;
}

// Describes in words what the row shows at this moment, one line per item. Files are asked for
// apart from the rest, so a caller has to call twice for the full look.
void MessageElement::_lookMedia(QStringList &lines, bool files) const
{
    if (files) {
        for (int i = 0; i < _files.size(); ++i) {
            const ChatFile &file = _files[i];
            QString line = QStringLiteral("file %1 %2").arg(file.name, _size(file.size));
            // The live list is empty until the first paint; value() then gives no progress and the
            // line names the file alone.
            const std::optional<DownloadProgress> progress = _mediaLive.files.value(i);
            if (mediaActive(progress)) {
                // A running download at 0.424 adds " downloading 42%". A waiting one, or one whose
                // total is not known, adds the word without a number.
                const std::optional<double> fraction = progress->fraction();
                // A file without an id is still being sent: its ring shows the upload.
                const QString doing = file.id.isEmpty() ? QStringLiteral(" sending") : QStringLiteral(" downloading");
                line += fraction && progress->phase == DownloadPhase::running
                            ? doing + QStringLiteral(" %1%").arg(qRound(*fraction * 100))
                            : doing;
            }
            lines.append(line);
        }
        return;
    }
    for (const ChatFile &file : _goneFiles)
        lines.append(QStringLiteral("gone ") + goneFileText(file.kind, file.size));
    for (int i = 0; i < _staged.size(); ++i)
        lines.append(QStringLiteral("staged %1%2")
                         .arg(_staged[i].file->name, i < _stagedImages.size() && !_stagedImages[i].isNull()
                                                         ? QStringLiteral(" preview")
                                                         : QString()));
    // The gate comes first because it hides how many pictures there are behind one text. Otherwise
    // three pictures with the first on show read "pictures 3 album 1/3".
    if (_held && !_pictures.isEmpty())
        lines.append(QStringLiteral("held ") + strangerLoadText(_pictures));
    else if (_pictures.size() == 1)
        lines.append(_pictureFailed.value(0) ? QStringLiteral("picture broken") : QStringLiteral("picture"));
    else if (_pictures.size() > 1)
        lines.append(QStringLiteral("pictures %1 album %2/%1").arg(_pictures.size()).arg(_albumIndex + 1));
    for (int i = 0; i < _videos.size(); ++i) {
        if (_held)
            lines.append(QStringLiteral("held ") + strangerLoadText({_videos[i]}));
        else
            lines.append(QStringLiteral("video %1 still").arg(_videos[i].name));
    }
}

// Both the painting and the tap ask here, so the button reacts where it is drawn. QRect::right()
// is the last pixel inside, hence the + 1: a box at 0 of width 200 puts the button at 200 - 8 - 36
// = 156, leaving 8 pixels beside it. Held videos have no button and get an empty rectangle.
QRect MessageElement::videoDownloadRect(int index) const
{
    const QRect box = partRect(RowHit::Part::video, index);
    if (box.isEmpty() || _held)
        return {};
    return QRect(box.right() + 1 - 8 - kMediaButton, box.top() + 8, kMediaButton, kMediaButton);
}

// Draws one laid out box and tells whether it was a media part; false leaves the box to the
// caller. Nothing is loaded from here: what has not arrived yet is drawn as a placeholder, a ring
// or a name.
bool MessageElement::_paintMedia(QPainter &painter, const Box &box, const DozPalette &palette)
{
    const bool mine = own();
    const QColor ink = QColor::fromRgba(mine ? palette.mineText : palette.text);
    const QColor muted = QColor::fromRgba(palette.muted);
    const QRectF rect(box.rect);
    // Parts that stand alone in the column take its whole width, as the widget rows did.
    const int inner = _bubble.width() - 2 * (box.rect.left() - _bubble.left());
    switch (box.part) {
    case RowHit::Part::picture:
    case RowHit::Part::video: {
        if (_held) {
            // The gate: one placeholder for every held file of the row; nothing of them is fetched.
            const bool video = box.part == RowHit::Part::video;
            // A video is gated by itself, while the pictures of a row are counted together in one
            // text.
            const QList<ChatFile> files = video ? QList<ChatFile>{_videos.value(box.index)} : _pictures;
            const QString text = strangerLoadText(files);
            painter.setPen(Qt::NoPen);
            painter.setBrush(mediaFrameFill(palette));
            painter.drawRoundedRect(rect, 10, 10);
            const QColor colour = QColor::fromRgba(palette.text);
            const QFont font = mediaFont(13, QFont::DemiBold);
            const QFontMetricsF metrics(font);
            const QRectF words(rect.left() + 8, rect.top(), rect.width() - 16, rect.height());
            const QRectF bounds = metrics.boundingRect(words, Qt::AlignHCenter | Qt::TextWordWrap, text);
            // Icon, gap and wrapped text are centred as one stack. In a box 200 high with 32
            // pixels of text the stack is 28 + 6 + 32 = 66, so it starts 67 down and the text 34
            // below that.
            const qreal top = rect.top() + (rect.height() - (28 + 6 + bounds.height())) / 2;
            paintPictureIcon(painter, video ? PictureIcon::videoCamera : PictureIcon::picture,
                             QRectF(rect.center().x() - 14, top, 28, 28), colour);
            painter.setFont(font);
            painter.setPen(colour);
            painter.drawText(QRectF(words.left(), top + 34, words.width(), bounds.height()),
                             Qt::AlignHCenter | Qt::TextWordWrap, text);
            return true;
        }
        if (box.part == RowHit::Part::video) {
            // The still card: the play button, the chip with the length and size, the download button.
            painter.save();
            mediaFill(painter, rect, VideoBubble::kRadius, QColor::fromRgba(palette.ink));
            const QPointF centre = rect.center();
            painter.setPen(QPen(QColor(255, 255, 255, 51), 1.5));
            painter.setBrush(QColor(0, 0, 0, 153));
            painter.drawEllipse(centre, 28, 28);
            paintVideoGlyph(painter, VideoGlyph::play, QRectF(centre.x() - 15, centre.y() - 15, 30, 30), Qt::white);
            // The chips come with the live state; before the first one is handed over, the size
            // stands in.
            const QString chip = _mediaLive.videoChips.value(box.index, _size(_videos.value(box.index).size));
            const QFont font = mediaFont(11, QFont::DemiBold);
            painter.setFont(font);
            const qreal textWidth = QFontMetricsF(font).horizontalAdvance(chip);
            // The chip is as wide as its padding, camera and text, but stays 8 pixels inside the
            // card on both sides. For a text of 60 pixels it is 95 wide, and the 95 - 33 = 62 left
            // for drawing hold the text.
            const QRectF chipBox(rect.left() + 8, rect.top() + 8,
                                 std::min(rect.width() - 16.0, 8 + 14 + 5 + textWidth + 8), 22);
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(0, 0, 0, 140));
            painter.drawRoundedRect(chipBox, 8, 8);
            paintVideoGlyph(painter, VideoGlyph::camera, QRectF(chipBox.left() + 8, chipBox.top() + 4, 14, 14),
                            Qt::white);
            painter.setPen(Qt::white);
            painter.drawText(QRectF(chipBox.left() + 27, chipBox.top(), chipBox.width() - 33, chipBox.height()),
                             Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, chip);
            paintDownloadButton(painter, QRectF(videoDownloadRect(box.index)), _mediaLive.videos.value(box.index),
                                false, mediaFont());
            painter.restore();
            return true;
        }
        // A negative index marks the box of the whole album; a single picture carries its own
        // index into _images.
        if (box.index < 0) {
            _paintAlbum(painter, box.rect, RowHit::Part::picture, palette);
            return true;
        }
        painter.save();
        mediaFill(painter, rect, 10, mediaFrameFill(palette));
        // A loaded image wins over a failure noted for it, and the ring stays for as long as
        // neither has come.
        if (hasPicture(box.index)) {
            mediaCover(painter, rect, _images[box.index], 10);
        } else if (_pictureFailed.value(box.index)) {
            paintPictureIcon(painter, PictureIcon::brokenPicture,
                             QRectF(rect.center().x() - 15, rect.center().y() - 15, 30, 30), muted);
        } else {
            paintProgressRing(painter, QRectF(rect.center().x() - 9, rect.center().y() - 9, 18, 18), 2, muted);
        }
        painter.restore();
        return true;
    }
    case RowHit::Part::file: {
        // The file row: its fill, the download mark, the name in two lines at most and the size line.
        const ChatFile &file = _files[box.index];
        // The fill spans the bubble's inner width even when the measured row is narrower. The name
        // may then need fewer lines than were measured, never more, as the text width can only
        // grow.
        const QRectF row(rect.left(), rect.top(), std::max(box.rect.width(), inner), rect.height());
        const QColor fill = palette.isLight() ? QColor::fromRgba(mine ? palette.ink : palette.panelHigh)
                                              : QColor(0, 0, 0, 51);
        painter.fillPath(mediaRounded(row, 10), fill);
        const QRectF mark(row.left() + kMediaFilePad + (kMediaFileRing - kMediaFileMark) / 2.0,
                          row.center().y() - kMediaFileMark / 2.0, kMediaFileMark, kMediaFileMark);
        // A file being sent has no id: its ring shows the upload, when there is one.
        paintDownloadRing(painter, mark, _mediaLive.files.value(box.index), ink);
        const int x = int(row.left()) + kMediaFilePad + kMediaFileRing + 10;
        const int textWidth = int(row.right()) - x - kMediaFilePad;
        const QFont name = mediaNameFont();
        const QStringList lines = mediaNameLines(file.name, name, textWidth);
        const int lineHeight = QFontMetrics(name).height();
        const int sizeHeight = QFontMetrics(mediaSizeFont()).height();
        // The text block is centred by the lines really drawn, not by those measured: in a row 56
        // high, one line of 16, the gap of 2 and a size line of 14 start 12 pixels down.
        int y = int(row.top()) + (int(row.height()) - (int(lines.size()) * lineHeight + 2 + sizeHeight)) / 2;
        painter.setFont(name);
        painter.setPen(ink);
        for (const QString &line : lines) {
            painter.drawText(QRect(x, y, textWidth, lineHeight), Qt::AlignLeft | Qt::AlignVCenter, line);
            y += lineHeight;
        }
        y += 2;
        painter.setFont(mediaSizeFont());
        QColor faded = ink;
        faded.setAlphaF(0.8f);
        painter.setPen(faded);
        painter.drawText(QRect(x, y, textWidth, sizeHeight), Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetrics(mediaSizeFont()).elidedText(mediaSizeLine(file), Qt::ElideRight, textWidth));
        return true;
    }
    case RowHit::Part::bubble: {
        // Deleted files and staged pictures share the bubble part, told apart by index as
        // _mediaPieces() dealt them: with two deleted files, index 2 is the first staged picture.
        if (box.index >= _goneFiles.size() && box.index < _goneFiles.size() + _staged.size()) {
            // An own picture being sent: its preview contained in the box, its name until it is read.
            const int i = box.index - int(_goneFiles.size());
            if (i < _stagedImages.size() && !_stagedImages[i].isNull()) {
                const QImage &image = _stagedImages[i];
                // The smaller ratio keeps the whole image in view and also enlarges small ones:
                // 100 by 50 in a box of 200 by 160 is scaled by 2 to 200 by 100. The null check
                // above keeps the divisors from being zero.
                const qreal scale = std::min(rect.width() / image.width(), rect.height() / image.height());
                const QSizeF shown = QSizeF(image.size()) * scale;
                painter.save();
                painter.setRenderHint(QPainter::SmoothPixmapTransform);
                painter.drawImage(QRectF(rect.center() - QPointF(shown.width() / 2, shown.height() / 2), shown), image);
                painter.restore();
            } else {
                painter.setFont(mediaFont(13));
                painter.setPen(ink);
                painter.drawText(rect, Qt::AlignCenter | Qt::TextWordWrap, _staged[i].file->name);
            }
            return true;
        }
        // A file the server deleted.
        if (box.index < 0 || box.index >= _goneFiles.size())
            return false;
        const ChatFile &file = _goneFiles[box.index];
        painter.fillPath(mediaRounded(rect, 10), QColor::fromRgba(palette.panelHigh));
        paintBubbleIcon(painter, QStringLiteral("hidden-picture"),
                        QRectF(rect.left() + 10, rect.center().y() - kMediaGoneIcon / 2.0, 18, 18), muted);
        painter.setFont(mediaFont());
        painter.setPen(muted);
        const int x = box.rect.left() + 10 + kMediaGoneIcon + 8;
        const int width = box.rect.right() + 1 - x - 10;
        painter.drawText(
            QRect(x, box.rect.top(), width, box.rect.height()), Qt::AlignVCenter | Qt::AlignLeft,
            QFontMetrics(painter.font()).elidedText(goneFileText(file.kind, file.size), Qt::ElideRight, width));
        return true;
    }
    case RowHit::Part::linkAlbum:
        _paintAlbum(painter, box.rect, RowHit::Part::linkAlbum, palette);
        return true;
    default:
        return false;
    }
}

// ---- The painter's side ----

RowMedia::RowMedia(AppState &state, qint64 chatId, QWidget *viewport, QObject *parent)
    : QObject(parent), _state(state), _chatId(chatId), _viewport(viewport)
{
    // Pictures let through (or held again in a new session) change what rows show and their heights.
    connect(&state.files().shownStrangerFiles, &ValueSignal::changed, this, [this] {
        if (!_viewport)
            return;
        // The list measures the rows again (their stamps changed), then paints them.
        for (QWidget *up = _viewport; up; up = up->parentWidget())
            if (auto *list = qobject_cast<ChatMessageList *>(up)) {
                // The nearest list up the parent chain is the one that holds these rows. The
                // repaint after the loop happens even when there is none.
                list->refresh();
                break;
            }
        _viewport->update();
    });
    // The upload of an own file reports through the state's change.
    connect(&state, &AppState::changed, this, [this] {
        if (!_viewport)
            return;
        // The state changes for many reasons, so just the rows that painting() marked as sending
        // are repainted. That paint then decides anew whether the mark stays, which ends the
        // repaints once the send is over.
        for (auto it = _rects.cbegin(); it != _rects.cend(); ++it)
            if (_uploading.contains(it.key()))
                _viewport->update(it.value());
    });
}

RowMedia::~RowMedia()
{
    // Players are children of the viewport, not of this object, so they would stay on screen if
    // they were not deleted here.
    for (const Player &player : std::as_const(_players))
        delete player.view.data();
    if (_albumOver.view) {
        // The filter goes first, so that the events of the view's own end no longer reach this
        // half-destroyed object.
        _albumOver.view->removeEventFilter(this);
        delete _albumOver.view.data();
    }
}

// One held file is enough to hold the row's pictures and videos as a whole, which matches a tap
// letting all of them through at once. A file is held while it comes from a stranger and its id is
// not among the shown ones.
bool RowMedia::_held(const MessageElement &element) const
{
    const QSet<QString> &shown = _state.files().shownStrangerFiles.value();
    const auto held = [&](const ChatFile &file) {
        return heldFromStranger(_state, _chatId, file) && !shown.contains(file.id);
    };
    return std::any_of(element.pictures().cbegin(), element.pictures().cend(), held)
           || std::any_of(element.videos().cbegin(), element.videos().cend(), held);
}

// Must run before the element is laid out, since both answers decide which boxes there are and how
// high they get.
void RowMedia::prepare(MessageElement &element) const
{
    element.setHeld(_held(element));
    const auto &row = element.row();
    // In a chat with one person, a missing or partial person record counts as a stranger just as a
    // known stranger does. Groups, and chats not found in the list, do not. A stranger's rows get
    // no link album, while own messages in the same chat keep theirs.
    bool stranger = false;
    for (const ChatSummary &summary : _state.chatsState().chats())
        if (summary.chat.id == _chatId)
            stranger = summary.chat.isPerson
                       && !(summary.chat.person && !summary.chat.person->partial && !summary.chat.person->stranger);
    element.setLinkAlbum(!row.messages.isEmpty() && (element.own() || !stranger));
}

// Compares the gate the element was built with against the state now; true means that its boxes no
// longer fit and prepare() has to run again.
bool RowMedia::stale(const MessageElement &element) const
{
    return element.held() != _held(element);
}

QString RowMedia::stamp(const MessageRow &row) const
{
    // Held files: their ids joined with whether they show now.
    QString stamp;
    // A stranger's file with id 7 adds "|7-", which becomes "|7+" once it is shown. The changed
    // stamp is what makes the list drop the old height. Rows without such files add nothing.
    const QSet<QString> &shown = _state.files().shownStrangerFiles.value();
    for (const ChatMessage &m : row.messages)
        if (m.file && m.file->fromStranger)
            stamp += QStringLiteral("|%1%2").arg(m.file->id).arg(shown.contains(m.file->id) ? '+' : '-');
    return stamp;
}

void RowMedia::painting(MessageElement &element, const QString &key, const QRect &rect)
{
    // Late arrivals find the row through this entry and skip the repaint when it is missing, so it
    // has to follow the row at every paint.
    _rects.insert(key, rect);
    RowMediaLive live;
    const QList<ChatMessage> &messages = element.row().messages;
    // Files being sent have no id yet: their rings show the upload instead, in message order. Only
    // large uploads report a share; any other file on its way turns its ring without end, so every
    // send shows that it is moving. A send that failed shows the plain file.
    QList<std::optional<DownloadProgress>> uploads;
    bool sending = false;
    if (element.own())
        for (const ChatMessage &m : messages)
            if (m.pending && m.file && !m.file->isImage()) {
                sending = true;
                const std::optional<double> fraction = _state.sends().fileSendProgress(m);
                // A share becomes thousandths, so 0.425 reads as 425 of 1000. A failed send still
                // adds an empty entry: without it, the files after it would take the wrong upload.
                if (fraction)
                    uploads.append(
                        DownloadProgress{DownloadPhase::running, qint64(std::lround(*fraction * 1000)), 1000, {}});
                else if (_state.sends().waitingFile(m) && !_state.sends().sendProblem(m))
                    uploads.append(DownloadProgress{DownloadPhase::waiting, 0, 0, {}});
                else
                    uploads.append(std::nullopt);
            }
    // Files with an id ask their download. Those without take the next upload in turn, so for
    // files a (sent), b and c (both on their way) the uploads belong to b and c. This needs
    // files() to keep the order of the messages.
    for (const ChatFile &file : element.files()) {
        if (!file.id.isEmpty())
            live.files.append(std::optional(watchChatDownload(_state, file)->value()));
        else
            live.files.append(uploads.isEmpty() ? std::nullopt : uploads.takeFirst());
    }
    for (const ChatFile &video : element.videos()) {
        live.videos.append(std::optional(watchChatDownload(_state, video)->value()));
        live.videoChips.append(mediaChip(video));
    }
    // The percentage in the meta line speaks for the first message alone. Pictures being sent
    // count here too, though they were left out of the rings above.
    if (element.own() && !messages.isEmpty() && messages.first().pending && messages.first().file) {
        live.upload = _state.sends().fileSendProgress(messages.first());
        sending = true;
    }
    // Watched from the first paint on, so that the first fraction of the send shows too.
    if (sending)
        _uploading.insert(key);
    else
        _uploading.remove(key);
    // A ring without a fraction turns: the row is drawn again at each beat of the loop.
    const auto endless = [](const std::optional<DownloadProgress> &p) {
        return mediaActive(p) && !(p->phase == DownloadPhase::running && p->fraction());
    };
    if (std::any_of(live.files.cbegin(), live.files.cend(), endless)
        || std::any_of(live.videos.cbegin(), live.videos.cend(), endless)) {
        // The beat is part of the live state on purpose: it makes the state differ each time, so
        // setMediaLive() does not return early and the ring moves on.
        live.spin = downloadSpin().value();
        _spinning.insert(key);
    } else {
        _spinning.remove(key);
    }
    _turn();
    element.setMediaLive(std::move(live));
    _watch(element, key);
    _albumPainting(element, key, rect);
    // The player is a widget over the painted row and does not scroll with it by itself; each
    // paint puts it back on its video's box.
    if (const auto found = _players.constFind(key); found != _players.cend() && found->view)
        found->view->move(rect.topLeft() + element.partRect(RowHit::Part::video, found->index).topLeft());
}

// One loop drives all turning rings. It exists while at least one row needs it, so a chat at rest
// is not repainted, and a loop already running is left alone so that its beat does not start over.
void RowMedia::_turn()
{
    if (_spinning.isEmpty())
        _spin.reset();
    else if (!_spin && _viewport)
        _spin = std::make_unique<PacedLoopBuilder>(_viewport, &downloadSpin());
}

void RowMedia::_watch(const MessageElement &element, const QString &key)
{
    if (_watched.contains(key))
        return;
    // The entry is made even for a row without files, so later paints return at once. The
    // connections last until released() cuts them.
    QList<QMetaObject::Connection> &links = _watched[key];
    // Every download of the row's files repaints the row while it is built.
    const auto follow = [&](const ChatFile &file) {
        // A file without an id has no download to follow; its upload reports through the state's
        // change instead.
        if (file.id.isEmpty())
            return;
        // The key is captured rather than the element, which may be replaced by a new one while
        // the download runs.
        links.append(connect(watchChatDownload(_state, file), &ValueSignal::changed, this, [this, key] {
            if (_viewport && _rects.contains(key))
                _viewport->update(_rects.value(key));
        }));
    };
    for (const ChatFile &file : element.files())
        follow(file);
    for (const ChatFile &video : element.videos())
        follow(video);
}

// Call it after layout, as the album's width sets the size to decode. The element's address is
// kept per key, so repeated calls do nothing, while an element made anew for the same row loads
// its own pictures.
void RowMedia::loadLinks(const std::shared_ptr<MessageElement> &element, const QString &key, qreal ratio)
{
    const QStringList &links = element->linkPictures();
    if (links.isEmpty() || _linksLoaded.value(key) == element.get())
        return;
    _linksLoaded.insert(key, element.get());
    // The width is in device pixels: an album 300 wide at a ratio of 1.5 asks for 450. The lower
    // bound of 1 keeps an empty rectangle from asking for no width at all.
    const int px = int(std::lround(ratio * std::max(1, element->partRect(RowHit::Part::linkAlbum).width())));
    const QList<AlbumPicture> pictures = LinkAlbum::picturesFor(
        links, [this](const QString &link) { return _state.files().linkImage(link); }, _state.api);
    for (int i = 0; i < pictures.size(); ++i) {
        const AlbumPicture &picture = pictures[i];
        // Each picture at the frame's width: any of them may be on show, and the strip draws it small.
        std::shared_ptr<DecodedPicture> source = fileImage(
            PictureProvider{{picture.url, picture.headers, px}, picture.client});
        // The element keeps the source, so that the decoding outlives this loop and ends with the
        // element.
        element->loads().push_back(source);
        if (source->phase() == DecodedPicture::Phase::ready) {
            element->setLinkPicture(i, source->image());
            continue;
        }
        // The element owns the source and the source's signal leads back here, so a shared pointer
        // in the handler would keep both alive for good. The raw pointer is the sender itself and
        // is valid while its signal runs.
        std::weak_ptr<MessageElement> target = element;
        connect(source.get(), &DecodedPicture::ready, this, [this, target, key, i, raw = source.get()] {
            const std::shared_ptr<MessageElement> shown = target.lock();
            if (!shown)
                return;
            shown->setLinkPicture(i, raw->image());
            if (_viewport && _rects.contains(key))
                _viewport->update(_rects.value(key));
        });
    }
}

namespace {

// Reads and decodes the local preview of a picture being sent; the row shows it once read.
QCoro::Task<> readStagedPicture(QPointer<RowMedia> media, std::weak_ptr<MessageElement> target, int index,
                                IncomingFileRef file, int decodeWidth, std::function<void()> shown)
{
    // The arguments are taken by value because the coroutine outlives the call that started it.
    std::optional<QByteArray> bytes;
    try {
        bytes = co_await file->previewBytes();
    } catch (...) {
        bytes.reset(); // unreadable: the name stays
    }
    // During the wait the row may have been dropped or the painter closed, so both are looked up
    // again here, and the element is held until the image is set.
    const std::shared_ptr<MessageElement> element = target.lock();
    if (!media || !element || !bytes)
        co_return;
    QImage image = decodePictureAt(*bytes, decodeWidth);
    if (image.isNull())
        co_return;
    // The image has to be in place before the repaint is asked for; shown() does nothing when the
    // row is no longer on screen.
    element->setStagedPicture(index, image);
    shown();
}

} // namespace

void RowMedia::loadStaged(const std::shared_ptr<MessageElement> &element, const QString &key, qreal ratio)
{
    if (element->stagedPictures().isEmpty() || _stagedLoaded.value(key) == element.get())
        return;
    _stagedLoaded.insert(key, element.get());
    const QList<ChatMessage> &staged = element->stagedPictures();
    for (int i = 0; i < staged.size(); ++i) {
        // The index i must stay the position in stagedPictures(), so a message without a waiting
        // file is skipped, not removed, and goes on showing its name.
        const IncomingFileRef file = _state.sends().waitingFile(staged[i]);
        if (!file)
            continue;
        const int width = int(std::ceil(ratio * element->bubbleRect().width()));
        QPointer<RowMedia> self(this);
        detach(readStagedPicture(this, element, i, file, width,
                                 [self, key] {
                                     if (self && self->_viewport && self->_rects.contains(key))
                                         self->_viewport->update(self->_rects.value(key));
                                 }),
               "staged picture preview");
    }
}

// Undoes all that painting and loading noted for the row. With its rectangle gone, loads that
// finish later find nothing to repaint, and _turn() runs after the key has left _spinning so that
// the last turning row stops the loop.
void RowMedia::released(const QString &key)
{
    for (const QMetaObject::Connection &link : _watched.take(key))
        disconnect(link);
    _rects.remove(key);
    _uploading.remove(key);
    _linksLoaded.remove(key);
    _stagedLoaded.remove(key);
    _spinning.remove(key);
    _turn();
    _dropPlayer(key);
    if (_albumOver.key == key)
        _dropAlbum();
}

VideoBubble *RowMedia::playerOf(const QString &key) const
{
    const auto found = _players.constFind(key);
    return found == _players.cend() ? nullptr : found->view.data();
}

void RowMedia::_dropPlayer(const QString &key)
{
    // The entry is taken out before the widget is touched: should hiding it send stopped(), the
    // handler finds no player under the key and does not drop it twice. A key without a player
    // gives an empty entry.
    const Player player = _players.take(key);
    if (player.view) {
        // Later: a control of the player may be running the very event that ended it.
        player.view->hide();
        player.view->deleteLater();
    }
}

void RowMedia::_play(const MessageElement &element, const QString &key, int index)
{
    if (!_viewport || index < 0 || index >= element.videos().size())
        return;
    // A row plays one video at a time, so starting another ends the one before.
    _dropPlayer(key);
    const ChatFile file = element.videos()[index];
    // The callbacks live in the player and may be called late, so they hold guarded pointers
    // instead of this object.
    QPointer<AppState> app(&_state);
    QPointer<QWidget> context = _viewport;
    VideoBubbleInputs in;
    in.file = file;
    in.app = &_state;
    // The player takes the width of the still card it covers.
    in.width = element.partRect(RowHit::Part::video, index).width();
    in.sizeLabel = _size(file.size);
    in.progress = watchChatDownload(_state, file);
    in.download = [app, file, context] { detach(downloadChatFile(context, app, file), "video download"); };
    in.cancel = [app, file] {
        if (app)
            cancelChatDownload(*app, file);
    };
    auto *player = new VideoBubble(std::move(in), _viewport);
    player->setObjectName(QStringLiteral("video-") + file.id);
    // Noted before it starts, so that a paint can move it and an early stop can find it.
    _players.insert(key, {player, index});
    // The player goes once its video stops; the still card shows again.
    connect(player, &VideoBubble::stopped, this, [this, key, player] {
        // A player replaced by another video of the same row may still report that it stopped;
        // without this comparison it would take down its successor.
        if (playerOf(key) == player)
            _dropPlayer(key);
        if (_viewport && _rects.contains(key))
            _viewport->update(_rects.value(key));
    });
    if (_rects.contains(key))
        player->move(_rects.value(key).topLeft() + element.partRect(RowHit::Part::video, index).topLeft());
    player->show();
    player->raise();
    // Starting comes last, once the player is placed, visible and above its siblings.
    player->_startNow();
}

// Returns true when the tap is dealt with here, which includes taps that rightly do nothing. False
// leaves it to the caller, as for a picture's frame or a file that can be opened.
bool RowMedia::tap(const MessageElement &element, const QString &key, const RowHit &hit, QPoint point)
{
    const auto letThrough = [&] {
        QList<QString> ids;
        for (const ChatFile &file : element.pictures())
            ids.append(file.id);
        for (const ChatFile &file : element.videos())
            ids.append(file.id);
        // Adding the ids changes the shown files, and that signal has the list measure and paint
        // the row again, so nothing more is needed here.
        _state.files().showStrangerFiles(ids);
    };
    switch (hit.part) {
    case RowHit::Part::picture: {
        if (!element.held()) {
            // A thumbnail of the album's strip shows its picture; the frame opens the viewer.
            const int thumb = element.album() ? element.albumThumbAt(RowHit::Part::picture, point) : -1;
            if (thumb < 0)
                return false;
            _albumPaged(key, false, thumb);
            return true;
        }
        letThrough();
        return true;
    }
    case RowHit::Part::video: {
        if (element.held()) {
            letThrough();
            return true;
        }
        if (hit.index < 0 || hit.index >= element.videos().size())
            return true;
        const ChatFile &file = element.videos()[hit.index];
        // The button lies inside the video's box, so it is tested before playing. It works as a
        // switch: a waiting or running download is cancelled, anything else starts one.
        if (element.videoDownloadRect(hit.index).contains(point)) {
            if (mediaActive(element.mediaLive().videos.value(hit.index)))
                cancelChatDownload(_state, file);
            else
                detach(downloadChatFile(_viewport, QPointer<AppState>(&_state), file), "video download");
            return true;
        }
        _play(element, key, hit.index);
        return true;
    }
    case RowHit::Part::voice:
        // A voice message with its own element answers its parts there; beside them a tap does nothing.
        if (element.rowElements().voices.contains(hit.messageId))
            return true;
        // The app's one player plays or pauses the message.
        for (const ChatMessage &m : element.row().messages) {
            if (m.id == hit.messageId)
                detach(_state.voice().voicePlayer().toggle(Playable::of(m)), "voice play");
        }
        return true;
    case RowHit::Part::file:
        // A file still being sent has nothing to open yet.
        if (hit.index >= 0 && hit.index < element.files().size() && element.files()[hit.index].id.isEmpty())
            return true;
        return false;
    case RowHit::Part::linkAlbum: {
        // The strip is asked first, because its thumbnails lie in the same part as the large
        // frame. A tap on a thumbnail turns the album to it; a tap elsewhere opens the viewer.
        if (const int thumb = element.albumThumbAt(RowHit::Part::linkAlbum, point); thumb >= 0) {
            _albumPaged(key, true, thumb);
            return true;
        }
        if (!_viewport)
            return true;
        // The viewer gets all pictures of the album and opens at the one on show, so the list must
        // be built from the same links in the same order as in loadLinks().
        const QList<AlbumPicture> pictures = LinkAlbum::picturesFor(
            element.linkPictures(), [this](const QString &link) { return _state.files().linkImage(link); }, _state.api);
        detach(showPictureViewer(_viewport, pictures, element.albumIndex(RowHit::Part::linkAlbum),
                                 QStringLiteral("link-album"), QStringLiteral("link-viewer")),
               "link album viewer");
        return true;
    }
    default:
        return false;
    }
}

} // namespace doz
