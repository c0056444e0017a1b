/*
 * Measures, lays out and paints the text side of message rows: quotes, sender and meta lines, code
 * panels, buttons and answer cards, along with text selection. Facts gathered from the chat state
 * are derived into an element's quote and meta data, which then gives the sizes of its boxes and
 * what is painted in them. Each size function and its paint function share fonts and constants, so
 * they have to change together. The line geometry of the painted text is also handed to a
 * selection widget laid over the row, which keeps both breaking at the same characters.
 */
#include "messages/ui/message_row_text.h"

#include "api/api.h"
#include "base/detach.h"
#include "choices/choice_logic.h"
#include "choices/ui/choice_panel.h"
#include "messages/ui/bubble_look.h"
#include "messages/ui/message_list.h"
#include "messages/ui/message_rows.h"
#include "engine/clock.h"
#include "api/api_exception.h"
#include "avatars/ui/avatar_paint.h"
#include "bots/ui/bot_consent.h"
#include "widgets/bubble_icons.h"
#include "messages/ui/marks.h"
#include "messages/ui/message_row_actions.h"
#include "messages/ui/message_row_element.h"
#include "messages/ui/message_row_elements.h"
#include "files/ui/picture_decode.h"
#include "messages/ui/rich_text.h"
#include "widgets/code_font.h"
#include "widgets/open_link.h"
#include "messages/ui/segment_list.h"
#include "saved/ui/saved.h"
#include "widgets/open_link.h"
#include "search/ui/highlight_span.h"
#include "state/share_state.h"
#include "share/ui/share_mark.h"
#include "l10n/l10n.h"
#include "models/chat_summary.h"
#include "models/chat_type.h"
#include "models/plain_text.h"
#include "models/reply.h"
#include "state/accounts_state.h"
#include "state/bots_state.h"
#include "state/chats_state.h"
#include "state/files.h"
#include "state/sends_state.h"
#include "state/origins_state.h"
#include "state/state.h"
#include "widgets/controls/dialogs.h"
#include "widgets/icons.h"

#include <QApplication>
#include <QClipboard>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPointer>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QRegion>
#include <QScreen>
#include <QTextBoundaryFinder>
#include <QUrl>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

QFont rowTextPartFont(qreal pixels, QFont::Weight weight = QFont::Normal, bool italic = false)
{
    // Pixel sizes are whole numbers here: 13.5 is rounded to 14, both when a text is measured and
    // when it is painted. Measuring with another font helper would give widths that do not match.
    QFont font;
    font.setPixelSize(int(std::lround(pixels)));
    font.setWeight(weight);
    font.setItalic(italic);
    return font;
}

// Draws a one-line text cut with an ellipsis in box.
void rowTextLine(QPainter &painter, const QRect &box, Qt::Alignment align, const QString &text)
{
    // Uses the font set on the painter, so the caller has to set font and pen first. The cut is
    // made at the box's width, and a box of width 0 leaves no room for text.
    const QFontMetrics metrics(painter.font());
    painter.drawText(box, int(align | Qt::AlignVCenter), metrics.elidedText(text, Qt::ElideRight, box.width()));
}

// The quote's measures.
constexpr int kQuotePadX = 8;
constexpr int kQuotePadY = 6;
constexpr int kQuoteBar = 3;
constexpr int kQuoteGap = 8;
constexpr int kQuoteMinWidth = 120;

// The meta line's measures.
constexpr int kMetaTicks = 15;
constexpr int kMetaMark = 12;
constexpr int kMetaPin = 13;

// The buttons' measures.
constexpr int kRowButtonPadX = 18;
constexpr int kRowButtonPadY = 12;
constexpr qreal kRowButtonRadius = 14;

// The failed row's buttons.
constexpr int kFailedButton = 80;
constexpr int kFailedHeight = 30;
constexpr int kFailedGap = 6;

QColor rowRgba(QRgb value)
{
    return QColor::fromRgba(value);
}

} // namespace

// Picks one of seven colours from the name alone, so a writer keeps the same one in every row.
// "An" hashes to 65 * 31 + 110 = 2125, and 2125 % 7 = 4 gives the fifth colour. An empty name
// gives the first.
QColor rowNameColour(const QString &name, Brightness brightness)
{
    // The two tables go by the same index, so the light and dark variants of a colour have to stay
    // at the same place, and the 7 below has to match their length.
    static const QRgb light[7] = {0xFF0F766E, 0xFF6D28D9, 0xFFB45309, 0xFFBE185D, 0xFF1D4ED8, 0xFF15803D, 0xFFC2410C};
    static const QRgb dark[7] = {0xFF5EEAD4, 0xFFA78BFA, 0xFFFBBF24, 0xFFF472B6, 0xFF60A5FA, 0xFF86EFAC, 0xFFFB923C};
    quint64 h = 0;
    // The remainder in each step keeps the hash under 2^31, so multiplying by 31 cannot overflow
    // however long the name is.
    for (const QChar unit : name)
        h = (h * 31 + unit.unicode()) % (quint64(1) << 31);
    const int entry = int(h % 7);
    return QColor::fromRgba(brightness == Brightness::light ? light[entry] : dark[entry]);
}

// Pieces of one long message join with straight edges: only the first has round top corners and
// only the last has its bottom ones set. The small radius of 4 sits at the bottom on the writer's
// side, right for own messages and left for others. An own message in one piece gets 16, 16, 16
// and 4.
CornerRadii rowCorners(bool own, bool firstPiece, bool lastPiece)
{
    CornerRadii radii;
    radii.topLeft = radii.topRight = firstPiece ? 16 : 0;
    if (lastPiece) {
        radii.bottomLeft = own ? 16 : 4;
        radii.bottomRight = own ? 4 : 16;
    }
    return radii;
}

// ---- The pieces of a long text ------------------------------------------------------------------

RowPiece rowPiece(const ChatMessage &message, int segment, int segmentCount, const QString &shown)
{
    // A message in one piece is returned whole. For a split one the piece is found by adding up
    // the lengths of the segments before it, then given code fences where the split cut a code
    // block.
    if (segmentCount <= 1)
        return {false, shown};
    const Segments segments = segmentsFor(message);
    // An index outside the segments gives an empty piece without a join, for example when the
    // message now splits into fewer segments than the row was made for.
    if (segment < 0 || segment >= segments->size())
        return {};
    // The piece is cut from the shown text with the lengths of the message's segments, so a shown
    // text shortened at its end shortens or empties the last pieces.
    qsizetype offset = 0;
    for (int i = 0; i < segment; ++i)
        offset += segments->at(i).size();
    const qsizetype length = shown.size();
    const qsizetype from = std::min(offset, length);
    // Both ends are limited to the shown text. With segments of 3000, 2900 and 500 characters and
    // a shown text of 4000, piece 1 runs from 3000 to 4000, and piece 2 starts and ends at 4000,
    // so it is empty.
    const qsizetype to = std::min(offset + segments->at(segment).size(), length);
    QString piece = shown.mid(from, to - from);
    // A code block cut by the split is closed at the end of one piece and opened again at the
    // start of the next, so each piece can be parsed by itself. The fences are added after the cut
    // because they are not part of the lengths.
    const SegmentFence fence = segmentFences(segments, segment);
    if (fence.openFence)
        piece = *fence.openFence + QLatin1Char('\n') + piece;
    if (fence.closeFence)
        piece += QLatin1Char('\n') + *fence.closeFence;
    // A join is reported when the segment before ended in a blank line, whose gap would be lost
    // between two pieces. A piece that opens inside a code block has none.
    const bool join = segment > 0 && !fence.openFence && segments->at(segment - 1).endsWith(QStringLiteral("\n\n"));
    return {join, piece};
}

// ---- Marks in the text --------------------------------------------------------------------------

namespace {

// Chat sizes are logical pixels; fractional ones go to the layout as points.
qreal rowPoints(qreal pixels)
{
    // A point is 1/72 inch, so at 96 dots per inch 18 px become 13.5 points. Without a screen, or
    // with one that reports no density, 96 is assumed, which also avoids dividing by zero.
    const QScreen *screen = QGuiApplication::primaryScreen();
    const qreal dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
    return pixels * 72.0 / (dpi > 0 ? dpi : 96.0);
}

} // namespace

// Turns the text's marks into layout formats. Without a palette it gives only what changes the
// shape of the text, which is enough to measure it; with one it adds the background of inline
// code. Both forms have to agree on families, sizes and weights, or the text would change its
// width once it is coloured.
QList<QTextLayout::FormatRange> rowMarkFormats(const QList<RichMark> &marks, const DozPalette *palette)
{
    QList<QTextLayout::FormatRange> formats;
    for (const RichMark &mark : marks) {
        QTextLayout::FormatRange range;
        range.start = mark.start;
        range.length = mark.length;
        switch (mark.kind) {
        case RichMark::Kind::block:
            range.format.setFontFamilies({codeFontFamily()});
            range.format.setFontFixedPitch(true);
            // A block gets no background here, since its panel is painted behind the lines by
            // paintRowCodePanel.
            range.format.setFontPointSize(rowPoints(ChatType::of().codeSize));
            break;
        case RichMark::Kind::code:
            range.format.setFontFamilies({codeFontFamily()});
            range.format.setFontFixedPitch(true);
            if (palette)
                range.format.setBackground(palette->isLight() ? QColor::fromRgba(palette->code)
                                                              : QColor::fromRgba(0x33000000));
            break;
        case RichMark::Kind::heading:
            range.format.setFontWeight(QFont::Bold);
            // Level 1 headings get 18 px and level 2 get 16.5 px. Deeper levels are only bold and
            // keep the body's size.
            if (mark.heading <= 2)
                range.format.setFontPointSize(rowPoints(mark.heading == 1 ? 18.0 : 16.5));
            break;
        case RichMark::Kind::bold:
            range.format.setFontWeight(QFont::Bold);
            break;
        }
        formats.append(range);
    }
    return formats;
}

namespace {

// A message as a row shows it: without its edit date, and for a piece before the last without
// what only the last piece shows.
ChatMessage rowShownCopy(const ChatMessage &message, bool lastPiece)
{
    ChatMessage shown = message;
    // The edit date is cleared for each piece, so a message whose date alone changed still
    // compares equal.
    shown.editDate = {};
    if (!lastPiece) {
        shown.reaction.clear();
        shown.edited = false;
        shown.buttons.clear();
        shown.choice.reset();
    }
    return shown;
}

} // namespace

// Tells whether two states of a row look the same, comparing the messages after leaving out what
// this piece does not show. A new reaction thus counts as a change for the last piece of a long
// message, but not for the pieces before it.
bool rowShowsSame(const MessageRow &was, const MessageRow &now)
{
    if (was.segment != now.segment || was.segmentCount != now.segmentCount
        || was.messages.size() != now.messages.size())
        return false;
    // The segment numbers were found equal above, so one flag serves both states. For piece 2 of 3
    // it is true, for pieces 0 and 1 false.
    const bool last = now.segment == now.segmentCount - 1;
    for (qsizetype i = 0; i < now.messages.size(); ++i)
        if (!(rowShownCopy(was.messages[i], last) == rowShownCopy(now.messages[i], last)))
            return false;
    return true;
}

// Formats for the words that a search lights up. Without a palette they are only bold, which is
// what the first layout needs for its widths; _colourText asks again with a palette to get the
// colours.
QList<QTextLayout::FormatRange> rowLitFormats(const HighlightRanges &lit, bool current, const DozPalette *palette)
{
    QList<QTextLayout::FormatRange> formats;
    for (const auto &[start, length] : lit) {
        QTextLayout::FormatRange range;
        range.start = start;
        range.length = length;
        if (palette)
            range.format = highlightFormat(current, *palette);
        else
            range.format.setFontWeight(QFont::Bold);
        formats.append(range);
    }
    return formats;
}

// ---- The quote ----------------------------------------------------------------------------------

int rowQuoteHeight()
{
    // The two lines want 15.6 + 16.2 = 31.8 px, so 32 or the thumbnail's size decides, and 12 px
    // of padding come on top. The thumbnail's room is kept even in quotes without one, so all
    // quotes have the same height.
    const qreal lines = 13 * 1.2 + 13.5 * 1.2;
    return int(std::ceil(std::max<qreal>({lines, 32.0, qreal(kRowQuoteThumb)}))) + 2 * kQuotePadY;
}

// The wider of name and text decides. A text of 100 px without a thumbnail gives 100 + 16 + 3 + 8
// = 127, while one of 60 px gives 87 and is raised to the minimum of 120. A deleted message is
// measured in italics because it is painted so.
int rowQuoteWidth(const RowQuote &quote)
{
    const QFontMetricsF name(rowTextPartFont(13, QFont::Bold));
    const QFontMetricsF text(rowTextPartFont(13.5, QFont::Normal, quote.deleted));
    qreal w = std::max(quote.name.isEmpty() ? 0.0 : name.horizontalAdvance(quote.name),
                       text.horizontalAdvance(quote.text));
    w += kQuotePadX * 2 + kQuoteBar + kQuoteGap + (quote.thumb ? kQuoteGap + kRowQuoteThumb : 0);
    return std::max(kQuoteMinWidth, int(std::ceil(w)));
}

// Paints the tinted box, the accent bar, the thumbnail at the right and the lines in the room
// between them. The thumbnail is passed apart from the quote, since it arrives later than the
// rest.
void paintRowQuote(QPainter &painter, const QRect &box, const RowQuote &quote, const QImage &thumb,
                   const DozPalette &palette)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QColor tint = rowRgba(palette.teal);
    tint.setAlphaF(palette.isLight() ? 0.10f : 0.12f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tint);
    painter.drawRoundedRect(QRectF(box), 8, 8);
    const QColor accent = quote.accent.value_or(rowRgba(palette.teal));
    painter.setBrush(accent);
    painter.drawRoundedRect(
        QRectF(box.left() + kQuotePadX, box.top() + kQuotePadY, kQuoteBar, box.height() - 2 * kQuotePadY), 2, 2);
    const QRect thumbBox(box.right() + 1 - kQuotePadX - kRowQuoteThumb, box.top() + (box.height() - kRowQuoteThumb) / 2,
                         kRowQuoteThumb, kRowQuoteThumb);
    if (quote.thumb) {
        QPainterPath clip;
        clip.addRoundedRect(QRectF(thumbBox), 6, 6);
        // Until the picture is there a placeholder takes its box, so the text does not move when
        // it arrives.
        if (thumb.isNull()) {
            painter.fillPath(clip, rowRgba(palette.panelHigh));
            paintBubbleIcon(painter, QStringLiteral("hidden-picture"), QRectF(thumbBox).adjusted(6, 6, -6, -6),
                            rowRgba(palette.muted));
        } else {
            painter.setClipPath(clip);
            // The picture fills the square and is cropped in the middle: one of 200 x 100 in a box
            // of side s is drawn 2s wide and s high, with half of s cut off at each end.
            const QSizeF fit = QSizeF(thumb.size()).scaled(thumbBox.size(), Qt::KeepAspectRatioByExpanding);
            painter.drawImage(QRectF(thumbBox.center().x() - fit.width() / 2, thumbBox.center().y() - fit.height() / 2,
                                     fit.width(), fit.height()),
                              thumb);
            // Ends the thumbnail's clip, without which the name and text drawn next would be cut
            // away.
            painter.setClipping(false);
        }
    }
    const int left = box.left() + kQuotePadX + kQuoteBar + kQuoteGap;
    const int right = quote.thumb ? thumbBox.left() - kQuoteGap : box.right() + 1 - kQuotePadX;
    const int room = std::max(0, right - left);
    // Without a name the text line alone is centred in the height, instead of standing under an
    // empty first line.
    const qreal nameHeight = quote.name.isEmpty() ? 0 : 13 * 1.2;
    const qreal textHeight = 13.5 * 1.2;
    qreal y = box.top() + (box.height() - nameHeight - textHeight) / 2;
    if (!quote.name.isEmpty()) {
        painter.setFont(rowTextPartFont(13, QFont::Bold));
        painter.setPen(accent);
        rowTextLine(painter, QRect(left, int(y), room, int(std::ceil(nameHeight))), Qt::AlignLeft, quote.name);
        y += nameHeight;
    }
    QColor colour;
    if (quote.gone) {
        colour = rowRgba(palette.muted);
    } else {
        colour = palette.isLight() ? rowRgba(palette.text) : QColor(Qt::white);
        colour.setAlphaF(0.85f);
    }
    painter.setFont(rowTextPartFont(13.5, QFont::Normal, quote.deleted));
    painter.setPen(colour);
    rowTextLine(painter, QRect(left, int(y), room, int(std::ceil(textHeight))), Qt::AlignLeft, quote.text);
    painter.restore();
}

// ---- The forwarded line -------------------------------------------------------------------------

QSize rowForwardSize(const QString &text)
{
    const QFontMetrics metrics(rowTextPartFont(12, QFont::DemiBold));
    // 14 px of icon and 4 px of gap make the 18 px by which paintRowForward moves the text in. The
    // extra pixel keeps rounding from cutting the text with an ellipsis.
    return {14 + 4 + metrics.horizontalAdvance(text) + 1, std::max(16, metrics.height())};
}

void paintRowForward(QPainter &painter, const QRect &box, const QString &text, const QColor &colour)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    paintBubbleIcon(painter, QStringLiteral("forward"),
                    QRectF(box.left(), box.top() + (box.height() - 14) / 2.0, 14, 14), colour);
    painter.setFont(rowTextPartFont(12, QFont::DemiBold));
    painter.setPen(colour);
    rowTextLine(painter, box.adjusted(18, 0, 0, 0), Qt::AlignLeft, text);
    painter.restore();
}

QSize rowViaSize(const QString &via)
{
    const QFontMetrics metrics(rowTextPartFont(11));
    return {metrics.horizontalAdvance(via) + 1, metrics.height()};
}

// ---- The Saved-from line ------------------------------------------------------------------------

int rowSavedFromHeight()
{
    return std::max(16, QFontMetrics(rowTextPartFont(13, QFont::Bold)).height());
}

int rowSavedFromWidth(const SavedFrom &from)
{
    // The 16 px avatar and the 6 px gap are the 22 px that paintRowSavedFrom leaves before the
    // text, so the two have to be changed together.
    return 16 + 6 + QFontMetrics(rowTextPartFont(13, QFont::Bold)).horizontalAdvance(savedFromText(from)) + 1;
}

void paintRowSavedFrom(QPainter &painter, const QRect &box, const SavedFrom &from, const DozPalette &palette)
{
    painter.save();
    const QString name = from.deleted ? doz::tr("Tài khoản đã xoá") : from.name;
    AvatarSpec spec;
    spec.id = from.chat;
    spec.name = name;
    // A deleted account gets no avatar key and the general name set above, so neither its old
    // picture nor its old name is shown in the avatar.
    spec.key = from.deleted ? QString() : from.avatar;
    spec.group = from.kind == QLatin1String("group");
    spec.follow = false;
    paintAvatar(painter, QRectF(box.left(), box.top() + (box.height() - 16) / 2.0, 16, 16), spec);
    painter.setFont(rowTextPartFont(13, QFont::Bold));
    painter.setPen(rowRgba(palette.tealText));
    rowTextLine(painter, box.adjusted(22, 0, 0, 0), Qt::AlignLeft, savedFromText(from));
    painter.restore();
}

// ---- The meta line ------------------------------------------------------------------------------

namespace {

// The meta line's parts from the left, with their widths.
struct MetaPiece {
    enum class Kind { pin, mind, link, reaction, time, clock, error, share, ticks } kind;
    int width;
};

// The single source for the order and the widths of the meta line. The width, the painting and the
// link's tap area all walk this list, so a part added here is measured, but it also needs its case
// in paintRowMeta. Each width includes the gap that belongs to the part.
QList<MetaPiece> rowMetaPieces(const RowMeta &meta)
{
    QList<MetaPiece> pieces;
    if (meta.pinned) {
        // The gap after the pin is 2 px when the second mark follows it and 4 px otherwise, which
        // keeps the two marks together as a pair.
        pieces.append({MetaPiece::Kind::pin, kMetaPin + (meta.remembered ? 2 : 4)});
        if (meta.remembered)
            pieces.append({MetaPiece::Kind::mind, kMetaPin + 4});
    }
    if (meta.linked)
        pieces.append({MetaPiece::Kind::link, ShareMark::kSize + 4});
    if (!meta.reaction.isEmpty())
        pieces.append(
            {MetaPiece::Kind::reaction, QFontMetrics(rowTextPartFont(14)).horizontalAdvance(meta.reaction) + 6});
    // Exactly one of error, clock and time is shown. The failure is tested first, so a message
    // that is both failed and still pending shows the error.
    if (meta.failed)
        pieces.append({MetaPiece::Kind::error, kMetaMark});
    else if (meta.pending)
        pieces.append({MetaPiece::Kind::clock, kMetaMark});
    else
        pieces.append({MetaPiece::Kind::time, QFontMetrics(rowTextPartFont(11)).horizontalAdvance(meta.text)});
    if (meta.share)
        pieces.append(
            {MetaPiece::Kind::share,
             4 + QFontMetrics(rowTextPartFont(11)).horizontalAdvance(QStringLiteral("%1%").arg(*meta.share))});
    // 15 * 1.35 = 20.25 is rounded up to 21, and with the gap of 4 the ticks take 25 px.
    if (meta.ticks)
        pieces.append({MetaPiece::Kind::ticks, 4 + int(std::ceil(kMetaTicks * 1.35))});
    return pieces;
}

} // namespace

int rowMetaWidth(const RowMeta &meta)
{
    int width = 0;
    for (const MetaPiece &piece : rowMetaPieces(meta))
        width += piece.width;
    return width;
}

// The time's font sets the base height, and a reaction or ticks can raise it. The time's height
// counts even when a clock or an error stands in its place, so the line does not jump when a send
// is confirmed.
int rowMetaHeight(const RowMeta &meta)
{
    int height = QFontMetrics(rowTextPartFont(11)).height();
    if (!meta.reaction.isEmpty())
        height = std::max(height, QFontMetrics(rowTextPartFont(14)).height());
    if (meta.ticks)
        height = std::max(height, kMetaTicks);
    return height;
}

// Ticks that are not read take the muted colour of one's own bubble. Read ones are plain teal in
// chats with a person or a group that reports readers, and the text variant of teal elsewhere.
QColor rowTicksColour(const RowMeta &meta, const DozPalette &palette)
{
    if (meta.read)
        return rowRgba(meta.person || meta.groupSeen ? palette.teal : palette.tealText);
    return rowRgba(palette.mineMuted);
}

void paintRowMeta(QPainter &painter, const QRect &box, const RowMeta &meta, bool mine, const DozPalette &palette)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor secondary = rowRgba(mine ? palette.mineMuted : palette.meta);
    const QList<MetaPiece> pieces = rowMetaPieces(meta);
    // The line is set against the right edge: in a box of 200 px from 0, a meta line of 60 px
    // starts at 199 + 1 - 60 = 140.
    int x = box.right() + 1 - rowMetaWidth(meta);
    const qreal middle = box.top() + box.height() / 2.0;
    for (const MetaPiece &piece : pieces) {
        const QRect room(x, box.top(), piece.width, box.height());
        switch (piece.kind) {
        case MetaPiece::Kind::pin:
            paintBubbleIcon(painter, QStringLiteral("pin"), QRectF(x, middle - kMetaPin / 2.0, kMetaPin, kMetaPin),
                            rowRgba(palette.muted));
            break;
        case MetaPiece::Kind::mind:
            paintBubbleIcon(painter, QStringLiteral("brain"), QRectF(x, middle - kMetaPin / 2.0, kMetaPin, kMetaPin),
                            palette.isLight() ? rowRgba(palette.violet) : QColor(0xA7, 0x8B, 0xFA));
            break;
        case MetaPiece::Kind::link:
            ShareMark::paint(painter, QRectF(x, middle - ShareMark::kSize / 2.0, ShareMark::kSize, ShareMark::kSize),
                             secondary);
            break;
        case MetaPiece::Kind::reaction:
            painter.setFont(rowTextPartFont(14));
            painter.setPen(rowRgba(mine ? palette.mineText : palette.text));
            // Takes off the 6 px gap that the reaction's width includes.
            painter.drawText(room.adjusted(0, 0, -6, 0), Qt::AlignLeft | Qt::AlignVCenter, meta.reaction);
            break;
        case MetaPiece::Kind::time:
            painter.setFont(rowTextPartFont(11));
            painter.setPen(secondary);
            painter.drawText(room, Qt::AlignLeft | Qt::AlignVCenter, meta.text);
            break;
        case MetaPiece::Kind::share:
            painter.setFont(rowTextPartFont(11));
            painter.setPen(secondary);
            painter.drawText(room.adjusted(4, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                             QStringLiteral("%1%").arg(*meta.share));
            break;
        case MetaPiece::Kind::clock:
            paintBubbleIcon(painter, QStringLiteral("clock"), QRectF(x, middle - kMetaMark / 2.0, kMetaMark, kMetaMark),
                            secondary);
            break;
        case MetaPiece::Kind::error:
            paintBubbleIcon(painter, QStringLiteral("error"), QRectF(x, middle - kMetaMark / 2.0, kMetaMark, kMetaMark),
                            rowRgba(palette.muted));
            break;
        case MetaPiece::Kind::ticks:
            SentTicks::paintTicks(painter, QRectF(x + 4, middle - kMetaTicks / 2.0, kMetaTicks, kMetaTicks), meta.read,
                                  rowTicksColour(meta, palette));
            break;
        }
        // Each part moves on by its full listed width, not by what was drawn, so the positions
        // stay those that rowMetaLinkRect computes.
        x += piece.width;
    }
    painter.restore();
}

// Finds the link mark's place by the same walk as the painting, over the full height of the line
// and with its gap, which makes it easier to hit. Without a link mark the result is an empty
// rectangle.
QRect rowMetaLinkRect(const QRect &box, const RowMeta &meta)
{
    int x = box.right() + 1 - rowMetaWidth(meta);
    for (const MetaPiece &piece : rowMetaPieces(meta)) {
        if (piece.kind == MetaPiece::Kind::link)
            return QRect(x, box.top(), piece.width, box.height());
        x += piece.width;
    }
    return {};
}

// Describes the meta line in words: an own message that was pinned and read in a chat with a
// person gives "pin", the time, then "ticks read person". The reaction comes first here, unlike in
// the painted order.
QString rowMetaLook(const RowMeta &meta)
{
    QStringList words;
    if (!meta.reaction.isEmpty())
        words.append(meta.reaction);
    if (meta.pinned)
        words.append(meta.remembered ? QStringLiteral("pin remembered") : QStringLiteral("pin"));
    if (meta.linked)
        words.append(QStringLiteral("link"));
    words.append(meta.failed ? QStringLiteral("failed") : meta.pending ? QStringLiteral("pending") : meta.text);
    if (meta.share)
        words.append(QStringLiteral("share %1%").arg(*meta.share));
    if (meta.ticks) {
        QString ticks = meta.read ? QStringLiteral("ticks read") : QStringLiteral("ticks sent");
        // One word at most is added, with saved before person before group.
        if (meta.saved)
            ticks += QStringLiteral(" saved");
        else if (meta.person)
            ticks += QStringLiteral(" person");
        else if (meta.groupSeen)
            ticks += QStringLiteral(" group");
        words.append(ticks);
    }
    return words.join(QLatin1Char(' '));
}

// ---- The row after a failed send ----------------------------------------------------------------

int rowFailedWidth(const QString &problem)
{
    // The problem's text asks for at most 164 px, and the two buttons with their gaps take 2 * 86
    // = 172, so the row never wants more than 336. A longer problem wraps, which rowFailedHeight
    // accounts for.
    return std::min(QFontMetrics(rowTextPartFont(12)).horizontalAdvance(problem) + 4, 164)
           + 2 * (kFailedButton + kFailedGap);
}

int rowFailedHeight(const QString &problem, int width)
{
    // The room for the text is what the two buttons leave, but at least 40 px, so a very narrow
    // row still gives a usable height. The height is never under that of the buttons.
    const int room = std::max(40, width - 2 * (kFailedButton + kFailedGap));
    const QRect text =
        QFontMetrics(rowTextPartFont(12)).boundingRect(QRect(0, 0, room, 10000), Qt::TextWordWrap, problem);
    return std::max(kFailedHeight, text.height());
}

// Places the boxes from the right. In a box of 336 px from 0, the discard button starts at 256,
// the retry button at 170, and the problem gets 170 - 6 = 164 px, the same limit that
// rowFailedWidth uses.
RowFailedBoxes rowFailedBoxes(const QRect &box, const QString &)
{
    RowFailedBoxes boxes;
    boxes.discard = QRect(box.right() + 1 - kFailedButton, box.top(), kFailedButton, box.height());
    boxes.retry = boxes.discard.translated(-(kFailedButton + kFailedGap), 0);
    boxes.problem = QRect(box.left(), box.top(), std::max(0, boxes.retry.left() - kFailedGap - box.left()),
                          box.height());
    return boxes;
}

void paintRowFailed(QPainter &painter, const QRect &box, const QString &problem, const DozPalette &palette)
{
    painter.save();
    const RowFailedBoxes boxes = rowFailedBoxes(box, problem);
    painter.setFont(rowTextPartFont(12));
    painter.setPen(rowRgba(palette.muted));
    painter.drawText(boxes.problem, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, problem);
    painter.setFont(rowTextPartFont(13));
    painter.setPen(rowRgba(palette.text));
    painter.drawText(boxes.retry, Qt::AlignCenter, doz::tr("Gửi lại"));
    painter.drawText(boxes.discard, Qt::AlignCenter, doz::tr("Xoá"));
    painter.restore();
}

// ---- The bot's buttons --------------------------------------------------------------------------

bool rowButtonPicks(const ChatButton &button)
{
    // A button answers a choice when its callback data starts with the agreed prefix. A button
    // without callback data, such as a plain link, does not.
    return button.callbackData && button.callbackData->startsWith(kRowChoicePrefix);
}

bool rowHasChoices(const ChatMessage &message)
{
    for (const QList<ChatButton> &line : message.buttons)
        if (std::any_of(line.cbegin(), line.cend(), rowButtonPicks))
            return true;
    return false;
}

// Once an own message follows, a message with choice buttons loses all its button lines, including
// other buttons beside the choices. Otherwise the lines are kept and only the empty ones dropped.
QList<QList<ChatButton>> rowButtonLines(const ChatMessage &last, bool answeredAfter)
{
    if (answeredAfter && rowHasChoices(last))
        return {};
    QList<QList<ChatButton>> lines;
    for (const QList<ChatButton> &line : last.buttons)
        if (!line.isEmpty())
            lines.append(line);
    return lines;
}

// Decides whether the options are drawn as answer cards. Cards with choice buttons go away when
// later messages follow, unless a pick is known from the message or from the reply.
bool rowChoiceCards(const ChatMessage &last, bool laterMessages, const std::optional<int> &replyPick)
{
    if (!choiceDrawable(last))
        return false;
    // replyPick is tested for being present, not for its value, so a pick of option 0 counts too.
    return !(laterMessages && rowHasChoices(last)) || last.choice->picked || replyPick;
}

// Leaves out the buttons whose data an option of the cards already carries, so no answer is
// offered twice. Links and other buttons stay, and a line that loses all its buttons is dropped.
QList<QList<ChatButton>> rowButtonsBesideCards(const QList<QList<ChatButton>> &lines, const ChoiceInfo &choice)
{
    QList<QList<ChatButton>> out;
    for (const QList<ChatButton> &line : lines) {
        QList<ChatButton> kept;
        for (const ChatButton &button : line)
            if (!button.callbackData
                || std::none_of(choice.options.cbegin(), choice.options.cend(),
                                [&button](const ChoiceOption &o) { return o.data == *button.callbackData; }))
                kept.append(button);
        if (!kept.isEmpty())
            out.append(kept);
    }
    return out;
}

// Accepts only web addresses with a host, after trimming spaces and without regard to the scheme's
// case. Mail or file addresses and ones without a host are refused, and pressRowButton then does
// nothing.
bool rowButtonLinkOpens(const QString &address)
{
    const QUrl url(address.trimmed());
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
           && !url.host().isEmpty();
}

// A picked button is measured in bold because it is painted in bold, so picking one can widen it.
// A text 50.2 px wide gives 51 + 1 + 36 = 88.
QSize rowButtonSize(const QString &text, bool picked)
{
    const QFontMetricsF metrics(rowTextPartFont(14, picked ? QFont::Bold : QFont::Normal));
    return {int(std::ceil(metrics.horizontalAdvance(text))) + 1 + 2 * kRowButtonPadX,
            int(std::ceil(metrics.height())) + 2 * kRowButtonPadY};
}

void paintRowButton(QPainter &painter, const QRect &box, const QString &text, bool picked, const DozPalette &palette)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(rowRgba(palette.tealText), 1));
    painter.setBrush(rowRgba(picked ? palette.teal : palette.panel));
    // Half a pixel inwards on each side puts the 1 px outline on pixel centres, which keeps it
    // sharp and inside the box.
    painter.drawRoundedRect(QRectF(box).adjusted(0.5, 0.5, -0.5, -0.5), kRowButtonRadius, kRowButtonRadius);
    painter.setFont(rowTextPartFont(14, picked ? QFont::Bold : QFont::Normal));
    painter.setPen(rowRgba(picked ? palette.onTeal : palette.text));
    rowTextLine(painter, box.adjusted(kRowButtonPadX, 0, -kRowButtonPadX, 0), Qt::AlignHCenter, text);
    painter.restore();
}

// Finds the button to press for the option at this index. There is none once the choice is picked
// or when the index lies outside the options.
std::optional<ChatButton> rowAnswerButton(const ChatMessage &last, int index)
{
    if (!last.choice || last.choice->state == QLatin1String("picked") || index < 0
        || index >= last.choice->options.size())
        return std::nullopt;
    const ChoiceOption &option = last.choice->options[index];
    for (const QList<ChatButton> &line : last.buttons)
        for (const ChatButton &button : line)
            if (button.callbackData == option.data)
                return button;
    // When none of the message's buttons carries the option's data, one is made from the option,
    // so cards can be answered without buttons of their own.
    return ChatButton{option.label, option.data, std::nullopt};
}

// Runs a button's press to its end, either by opening a link or by asking for consent and then
// sending the answer. The message and button are taken by value and the widget and state as
// guarded pointers, since all of them may change or go away while the coroutine waits.
QCoro::Task<> pressRowButton(QPointer<QWidget> context, QPointer<AppState> state, ChatMessage last, ChatButton button)
{
    if (!context || !state)
        co_return;
    if (button.url) {
        const QString address = button.url->trimmed();
        if (!rowButtonLinkOpens(address))
            co_return;
        // When the address as shown to the user differs from the real one, the user is asked
        // before it opens. Equal ones open at once.
        if (shownAddress(address) != address) {
            auto asking = openLinkAsked(context, address);
            co_await asking;
        } else {
            openLink(address);
        }
        co_return;
    }
    auto asking = consentFirst(context.data(), state.data(), last.botId);
    const bool agreed = co_await asking;
    // Both the answer and the state are looked at again after the wait, because the chat may have
    // been closed while the question was open.
    if (!agreed || !state || !button.callbackData)
        co_return;
    QString problem;
    try {
        // The press forgets the consent itself when the server asks for it again.
        auto pressing = state->botsState().press(last, button);
        co_await pressing;
        co_return;
    } catch (const ApiException &e) {
        // A refusal for missing consent gets a text of its own for groups and for bots, and other
        // refusals show the server's message.
        const bool consent = e.code == QLatin1String("consent_required");
        if (!consent)
            problem = e.message;
        else if (isGroupChat(last.botId))
            problem = doz::tr("Chưa gửi: cần đồng ý thì mới nhắn được vào nhóm này.");
        else
            problem = doz::tr("Chưa gửi: cần đồng ý thì mới nhắn được cho bot này.");
    }
    // If the widget went away during the request there is no place for the notice, and the problem
    // is dropped.
    if (context)
        TopNotice::show(context, problem, {.kind = ToastKind::refusal});
}

// ---- What a row's text side derives from the chat ---------------------------------------------

RowTextChat rowTextChat(const AppState &state, qint64 chatId)
{
    // Collects what is the same for all rows of a chat, so that addRowTextFacts does not look it
    // up for each row. The partner comes from the known bots first and then from the chat list,
    // and stays empty when neither has it.
    RowTextChat chat;
    chat.id = chatId;
    const auto &bots = state.chatsState().bots();
    if (const auto found = bots.constFind(chatId); found != bots.cend())
        chat.partner = *found;
    else
        for (const ChatSummary &summary : state.chatsState().chats())
            if (summary.chat.id == chatId)
                chat.partner = summary.chat;
    const auto &user = state.user();
    chat.saved = state.chatsState().isSaved(chatId);
    chat.groupSeen = isGroupChat(chatId) && user && user->features.groupFiles;
    return chat;
}

// Fills in what the state and the screen's actions know about a row. The facts are gathered as if
// the row were a whole message, then those that belong to the last piece are cleared for earlier
// ones, and the quote is worked out for the first piece only.
void addRowTextFacts(ElementFacts &facts, AppState &state, const RowTextChat &chat, const MessageRow &row,
                     RowActions *actions, qint64 lastOwnId)
{
    if (row.messages.isEmpty())
        return;
    using Action = RowActions::Action;
    // Also covers a screen without actions, so the calls on actions below are reached only when it
    // exists and offers them.
    const auto offers = [actions](Action action) { return actions && actions->offers(action); };
    const ChatMessage &first = row.messages.first();
    const qint64 last = row.messages.last().id;
    const qint64 chatId = chat.id;
    const std::optional<BotInfo> &partner = chat.partner;
    facts.saved = chat.saved;
    facts.person = partner && partner->isPerson;
    facts.groupSeen = chat.groupSeen;
    if (offers(Action::pins))
        if (const std::optional<PinEntry> pinned = actions->pinnedIn(row.messages)) {
            facts.pinned = true;
            facts.remembered = pinned->remember;
        }
    facts.problem = state.sends().sendProblem(first);
    // Progress is asked for only without a problem, so a failed send shows no percentage. A share
    // of 0.456 is shown as 46.
    if (!facts.problem)
        if (const std::optional<double> share = state.sends().fileSendProgress(first))
            facts.uploadShare = int(std::lround(*share * 100));
    if (offers(Action::picked))
        facts.picked = actions->picked(last);
    if (offers(Action::lightFor))
        facts.highlight = actions->lightFor(row.messages);
    // Ids are compared as an order in time: an own message newer than the row's last one counts as
    // an answer. This covers own messages only, while laterMessages below counts messages of both
    // sides.
    facts.answeredAfter = last < lastOwnId;
    // The window is searched only for messages that have options, which spares the walk for
    // ordinary rows.
    if (const ChatMessage &lastMessage = row.messages.last(); lastMessage.choice || rowHasChoices(lastMessage)) {
        // The later messages tell whether the options are still asked and which one the reply picked.
        const QList<ChatMessage> &window = state.chatsState().window(chatId);
        QList<ChatMessage> later;
        for (const ChatMessage &m : window)
            if (m.id > last)
                later.append(m);
        facts.laterMessages = !later.isEmpty();
        if (lastMessage.choice)
            facts.replyPick = choicePickedFrom(*lastMessage.choice, later, lastMessage);
    }
    facts.sourceOpens = offers(Action::openSource);
    // Mentions and commands take taps where the screen offers them; a command whose answer is none
    // stays plain text.
    facts.tokens = offers(Action::tokens);
    // With tokens off an empty list is walked, so the text is not parsed for commands at all. A
    // command that already has its answer is not asked for again.
    for (const ChatMessage &m : row.messages)
        for (const RichCommand &command : facts.tokens ? richCommands(m.text) : QList<RichCommand>())
            if (!facts.commands.contains(command.key()))
                if (const std::optional<QString> answer = actions->commandFor(first, command.command, command.bot))
                    facts.commands.insert(command.key(), *answer);
    // The link mark: a confirmed file of the row that the account shares through a running link.
    if (const ShareLinksState &shares = state.shares(); shares.enabled())
        facts.linkShared = std::any_of(row.messages.cbegin(), row.messages.cend(), [&shares](const ChatMessage &m) {
            return !m.pending && m.file && !m.file->gone && shares.sharesFile(m.botId, m.file->id);
        });
    if (row.segment != row.segmentCount - 1) {
        // A piece before the last shows no meta line, send problem nor buttons.
        facts.read = facts.pinned = facts.remembered = facts.answeredAfter = facts.linkShared = false;
        facts.laterMessages = false;
        facts.replyPick.reset();
        facts.problem.reset();
        facts.uploadShare.reset();
        facts.picked.reset();
    }
    // Only the first piece of a message shows its quote, so the other pieces stop here.
    if (row.segment != 0 || !first.reply)
        return;
    std::optional<ReplyRef> reply = first.reply;
    // Such a reply carries just an id. If the window does not hold that message, the quoted fact
    // stays empty and the row shows no quote.
    if (reply->idOnly) {
        // The quoted message as the window holds it.
        reply.reset();
        for (const ChatMessage &m : state.chatsState().window(chatId))
            if (m.id == first.reply->id) {
                reply = ReplyRef::fromMessage(m, m.from ? m.from->name : QString());
                break;
            }
        facts.quoted = reply;
    }
    if (!reply)
        return;
    facts.quoteName = replyAuthor(*reply, partner ? partner->name() : QString(), partner && partner->isGroup);
    // Writers' colours are used in groups only, where several people can be quoted.
    facts.quoteAccent = isGroupChat(chatId) && !facts.quoteName.isEmpty();
    if (reply->file) {
        const ChatFile &file = *reply->file;
        // The preview of a stranger's file is held back unless the partner is a person whose data
        // is complete and who is no longer a stranger. An unknown partner therefore holds it back
        // as well.
        const bool held = file.fromStranger
                          && !(partner && partner->person && !partner->person->partial && !partner->person->stranger);
        facts.quoteThumb = file.hasThumb && !held && (file.isImage() || file.isVideo());
    }
}

void ElementRowPainter::_loadQuoteThumb(MessageElement &element, const QString &key, qreal ratio) const
{
    // The quoted picture's thumbnail, fetched once per element at its size on the screen.
    if (!element.quoteFile() || element.quoteLoad())
        return;
    const ChatFile file = *element.quoteFile();
    // Asks for device pixels, so the thumbnail is sharp at a high ratio. A ratio below 1 is
    // treated as 1.
    const int px = int(std::ceil(kRowQuoteThumb * std::max<qreal>(1, ratio)));
    std::shared_ptr<DecodedPicture> source = fileImage(_state.files().fileImage(file, true, px));
    // Keeping the source on the element keeps it alive until it is ready and also marks the load
    // as started.
    element.quoteLoad() = source;
    // A picture that is already decoded is set at once, without waiting for the signal.
    if (source->phase() == DecodedPicture::Phase::ready) {
        element.setQuoteThumb(source->image());
        return;
    }
    std::weak_ptr<MessageElement> target = _elements.value(key);
    QPointer<QWidget> viewport = _viewport;
    // The handler holds the element weakly and its own source as a bare pointer. A shared pointer
    // to the source inside its own connection would keep it alive for good, and one to the element
    // would keep dropped rows. If the element is gone, the picture is ignored.
    QObject::connect(source.get(), &DecodedPicture::ready, this, [target, raw = source.get(), viewport] {
        if (const std::shared_ptr<MessageElement> element = target.lock()) {
            element->setQuoteThumb(raw->image());
            if (viewport)
                viewport->update();
        }
    });
}

// ---- Answer cards ---------------------------------------------------------------------------------

ChoicePanel *ElementRowPainter::choicePanelOf(const QString &key) const
{
    const auto found = _choicePanels.constFind(key);
    return found == _choicePanels.cend() ? nullptr : found.value().get();
}

// Gives the element its answer cards, making the panel on first use and updating it later. Panels
// are kept by the message's id outside the elements, so a rebuilt element gets the same panel back
// with its state.
void ElementRowPainter::_placeChoices(MessageElement &element, const MessageRow &row, const ElementFacts &facts) const
{
    if (!element.choiceCards()) {
        // An element that shows no cards must not keep a panel from before, or taps and hovering
        // would still find it.
        element.setChoicePanel(nullptr);
        return;
    }
    const ChatMessage &last = row.messages.last();
    const QString key = QStringLiteral("choice-%1").arg(last.id);
    const QDateTime now = Clock::current().now();
    ChoicePanelConfig config;
    config.choiceInfo = *last.choice;
    config.sentAt = last.date;
    config.firstSeenAt = _firstSeen(QStringLiteral("%1:%2").arg(_chatId).arg(last.id), now);
    config.replyPick = facts.replyPick;
    config.stagedData = facts.picked;
    // At most 470 px from a window of 600 or more, else a bubble's width of the window.
    const int window = _viewport && _viewport->window() ? _viewport->window()->width() : 800;
    const int maxBubble = bubbleWidths(window).maxBubble;
    config.maxWidth = window >= 600 ? std::min(470, maxBubble) : maxBubble;
    config.wallPalette = DozPalette::current();
    // Refers to the entry in the hash, which is null when new, so filling it below also stores the
    // panel.
    std::shared_ptr<ChoicePanel> &panel = _choicePanels[key];
    if (!panel) {
        const QString rowKey = row.key();
        // The method is const because it runs while a row is built, but the callbacks run later
        // and change the painter. They find the element again by the row's key, so they keep
        // working after it was rebuilt.
        auto *self = const_cast<ElementRowPainter *>(this);
        panel = std::make_shared<ChoicePanel>(std::move(config), [self, rowKey] { self->_choiceChanged(rowKey); });
        panel->onPick = [self, rowKey](int index) { self->_pickChoice(rowKey, index); };
        element.setChoicePanel(panel.get());
        return;
    }
    // Compared before the config is moved away. An unchanged config leaves the panel and the
    // element's layout alone.
    const bool changed = !(panel->config() == config);
    if (changed)
        panel->setConfig(std::move(config));
    // The panel is set before the element hears of the change, so that the new layout is made with
    // this panel.
    element.setChoicePanel(panel.get());
    // An element kept from an earlier build lays its cards out again when their shape changed.
    if (changed)
        element.choiceChanged();
}

// Called by a panel whose look changed. It tells the element, repaints the viewport and asks the
// nearest list above for a new measuring.
void ElementRowPainter::_choiceChanged(const QString &rowKey)
{
    if (const std::shared_ptr<MessageElement> element = _elements.value(rowKey); element && element->choicePanel())
        element->choiceChanged();
    if (!_viewport)
        return;
    _viewport->update();
    // A new shape (the pending meter gone, scores arrived) changes the row's height: the list
    // measures it again from its stamp.
    for (QWidget *up = _viewport; up; up = up->parentWidget())
        if (auto *list = qobject_cast<ChatMessageList *>(up)) {
            // Queued, so the refresh runs from the event loop and not inside the call that
            // reported the change. The guarded pointer covers a list that is deleted in between.
            QMetaObject::invokeMethod(
                list,
                [list = QPointer<ChatMessageList>(list)] {
                    if (list)
                        list->refresh();
                },
                Qt::QueuedConnection);
            break;
        }
}

// Answers a tap on a card. The panel is asked again whether the card can be tapped, since its
// state may have changed since the tap was found.
void ElementRowPainter::_pickChoice(const QString &rowKey, int index)
{
    const std::shared_ptr<MessageElement> element = _elements.value(rowKey);
    if (!element || !element->choicePanel() || !element->choicePanel()->tappable(index))
        return;
    // A copy, because the element may be rebuilt while the press is still under way.
    const ChatMessage last = element->row().messages.last();
    const std::optional<ChatButton> button = rowAnswerButton(last, index);
    if (!button)
        return;
    // A screen that offers to take the choice gets it and decides what follows. Otherwise the
    // button is pressed directly, without waiting for the result.
    if (_actions && _actions->offers(RowActions::Action::choose))
        _actions->choose(last, *button);
    else if (_viewport)
        detach(pressRowButton(_viewport, QPointer<AppState>(&_state), last, *button), "answer card");
}

void ElementRowPainter::_explainChoices(const QString &rowKey)
{
    const std::shared_ptr<MessageElement> element = _elements.value(rowKey);
    if (!element || !element->choicePanel() || !_viewport || !_viewport->window())
        return;
    // Where the row was painted is in the coordinates of the window's backing store.
    const QPoint cards = _paintedAt.value(rowKey).topLeft() + element->choiceRect().topLeft();
    const QRect anchor = element->choicePanel()->infoAnchor().translated(cards);
    ChoicePanel::_openInfo(_viewport->window(), anchor, cards.y());
}

// Passes hovering on to the panel under the pointer and takes it from the one left behind. A null
// element means that the pointer is over no row, which ends any hovering.
void ElementRowPainter::_hoverChoices(const MessageElement *element, QPoint inRow)
{
    ChoicePanel *over = element && element->choicePanel() && element->choiceRect().contains(inRow)
                            ? element->choicePanel()
                            : nullptr;
    // Remembered before the pointer changes, so the cursor is reset only when it leaves a panel
    // and not on each move elsewhere, where other code may have set it.
    const bool was = _hoveredChoices != nullptr;
    if (_hoveredChoices && _hoveredChoices != over)
        _hoveredChoices->hover(std::nullopt);
    _hoveredChoices = over;
    if (over) {
        // The panel works in its own coordinates, so the corner of the cards is taken off the
        // point in the row.
        const QPoint inCards = inRow - element->choiceRect().topLeft();
        over->hover(inCards);
        const ChoicePanel::Hit hit = over->hitTest(inCards);
        const bool taps = hit.part == ChoicePanel::Hit::Part::info || over->tappable(hit.index);
        if (_viewport)
            _viewport->setCursor(taps ? Qt::PointingHandCursor : Qt::ArrowCursor);
    } else if (was && _viewport) {
        _viewport->unsetCursor();
    }
}

// A text that differs when facts with an effect on the row's look differ, so that two states can
// be compared without laying anything out. For a pinned and shared message at 46 percent without
// later messages it reads ||0|1L||46|c0-1, where -1 stands for no pick. A new fact that changes a
// row's height has to be added here.
QString rowTextStamp(const ElementFacts &facts)
{
    return QStringLiteral("|%1|%2|%3%6|%4|%5")
               .arg(facts.problem.value_or(QString()))
               .arg(facts.answeredAfter)
               .arg(facts.pinned)
               .arg(facts.picked.value_or(QString()))
               .arg(facts.uploadShare.value_or(-1))
               .arg(facts.linkShared ? QStringLiteral("L") : QString())
           + (facts.highlight ? facts.highlight->words().join(QLatin1Char(' ')) : QString())
           + QStringLiteral("|c%1%2").arg(facts.laterMessages).arg(facts.replyPick.value_or(-1));
}

// ---- Text selection -----------------------------------------------------------------------------

QFont rowTextFont(bool quiet)
{
    return rowTextPartFont(quiet ? 13 : 15);
}

// Lays the text out line by line and returns the height. Lines given by the caller are taken over
// with their width, position and bottom, so the text breaks where the element broke it; any
// further ones get the plain width and a fixed line height.
int layRowText(QTextLayout &layout, int width, bool quiet, const QList<RowTextLine> &lines)
{
    const qreal height = quiet ? 13 * 1.35 : kRowTextLine;
    layout.setFont(rowTextFont(quiet));
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int count = 0;
    qreal bottom = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        if (count < lines.size()) {
            line.setLineWidth(lines[count].width);
            line.setPosition(lines[count].position);
            bottom = lines[count].bottom;
        } else {
            line.setLineWidth(width);
            // Centres the line in its fixed height. Three quiet lines of 17.55 px end at 52.65,
            // which is returned as 53.
            line.setPosition(QPointF(0, bottom + (height - line.height()) / 2));
            bottom += height;
        }
        ++count;
    }
    layout.endLayout();
    return int(std::ceil(bottom));
}

// Draws the text in two passes when it holds code: first the prose with the bands of the code cut
// out, then the code inside its views. Each pass has its own colour for text whose format sets
// none.
void drawRowText(QPainter &painter, const QTextLayout &layout, QPointF origin, const QList<QRect> &codeViews,
                 const QColor &text, const QColor &code, const QList<QTextLayout::FormatRange> &selections)
{
    if (codeViews.isEmpty()) {
        painter.setPen(text);
        layout.draw(&painter, origin, selections);
        return;
    }
    // Code lines run past their view when they are long: each shows only inside its own, and the
    // prose leaves the bands of their lines alone.
    QRegion views;
    QRegion bands;
    for (const QRect &view : codeViews) {
        const QRect shown = view.translated(origin.toPoint());
        views += shown;
        // The bands reach far past both sides, so a long code line is kept out of the prose pass
        // over its whole length and not just beside its view.
        bands += QRect(-(1 << 20), shown.top(), 1 << 21, shown.height());
    }
    painter.save();
    // Both passes intersect with the painter's clip instead of replacing it, so a clip set by the
    // caller still holds.
    painter.setClipRegion(QRegion(-(1 << 20), -(1 << 20), 1 << 21, 1 << 21).subtracted(bands), Qt::IntersectClip);
    painter.setPen(text);
    layout.draw(&painter, origin, selections);
    painter.restore();
    painter.save();
    painter.setClipRegion(views, Qt::IntersectClip);
    painter.setPen(code);
    // The bounding rectangle lets the layout skip lines outside the code, while the clip region
    // does the exact cutting.
    layout.draw(&painter, origin, selections, views.boundingRect());
    painter.restore();
}

namespace {

constexpr int kCodeMargin = 6;  // above and below a code block's panel
constexpr int kCodeHeader = 26; // the label row: 4 above, 22 high
constexpr int kCodePadX = 12;
constexpr int kCodePadBottom = 12;
constexpr qreal kCodeLine = 13.5 * 1.4;
// A line width so large that code lines end only at their own line breaks.
constexpr qreal kCodeNoWrap = 1e6;
constexpr int kCodeCaption = 12;

QString rowCodeCaption(bool copied)
{
    return copied ? doz::tr("Đã chép") : doz::tr("Chép");
}

} // namespace

// The button is as wide as its caption, so the area changes when the code was just copied. A
// caption of 30 px gives 6 + 15 + 4 + 30 + 6 = 61. Painting and hit tests have to pass the same
// copied flag.
QRect rowCodeCopyRect(const QRect &panel, bool copied)
{
    const int caption = QFontMetrics(rowTextPartFont(kCodeCaption)).horizontalAdvance(rowCodeCaption(copied));
    const int width = 6 + 15 + 4 + caption + 6;
    return QRect(panel.right() - 4 - width, panel.top() + 1 + 4, width, kCodeHeader - 4);
}

QRect rowCodeBarRect(const QRect &view)
{
    return QRect(view.left(), view.bottom() + 4, view.width(), 5);
}

// The grip's width shows how much of the code is in view. With a view of 200 px, lines of 500 px
// and a scroll of 150, it is 200 * 200 / 500 = 80 px wide and stands at 120 * 150 / 300 = 60. It
// is empty when nothing can be scrolled.
QRect rowCodeThumbRect(const RowCodePanel &panel)
{
    const QRect track = rowCodeBarRect(panel.view);
    const int most = panel.natural - panel.view.width();
    if (most <= 0)
        return {};
    // Multiplying in 64 bits keeps very long lines from overflowing, and the minimum of 24 px
    // leaves a grip that can still be caught.
    const int width = std::max(24, int(qint64(track.width()) * panel.view.width() / std::max(1, panel.natural)));
    const int x = track.left() + int(qint64(track.width() - width) * std::clamp(panel.scroll, 0, most) / most);
    return QRect(x, track.top(), width, track.height());
}

// Paints the frame, the label row with the copy button and, for lines wider than the view, the
// sideways bar. The code itself is not drawn here, so this has to come before drawRowText.
void paintRowCodePanel(QPainter &painter, const RowCodePanel &panel, const DozPalette &palette)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath frame;
    frame.addRoundedRect(QRectF(panel.panel).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    painter.fillPath(frame, rowRgba(palette.code));
    painter.setPen(QPen(rowRgba(palette.line), 1));
    painter.drawPath(frame);
    const QColor muted = rowRgba(palette.muted);
    const QRect copy = rowCodeCopyRect(panel.panel, panel.copied);
    painter.setFont(rowTextPartFont(kCodeCaption));
    painter.setPen(muted);
    const int labelLeft = panel.panel.left() + 1 + kCodePadX;
    // The label gets the room up to the copy button and is cut there. Without a language label a
    // general word stands in its place.
    rowTextLine(painter, QRect(labelLeft, copy.top(), std::max(0, copy.left() - 4 - labelLeft), copy.height()),
                Qt::AlignLeft, panel.label.isEmpty() ? doz::tr("mã") : panel.label);
    paintIcon(painter, panel.copied ? Icon::check : Icon::copy, QRectF(copy.left() + 6, copy.center().y() - 7, 15, 15),
              muted);
    painter.setPen(muted);
    rowTextLine(painter, copy.adjusted(6 + 15 + 4, 0, 0, 0), Qt::AlignLeft, rowCodeCaption(panel.copied));
    if (const QRect thumb = rowCodeThumbRect(panel); !thumb.isEmpty()) {
        // The sideways bar of lines wider than the view.
        QColor track = muted;
        track.setAlphaF(0.2f);
        QColor grip = muted;
        grip.setAlphaF(0.6f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(track);
        painter.drawRoundedRect(rowCodeBarRect(panel.view), 2.5, 2.5);
        painter.setBrush(grip);
        painter.drawRoundedRect(thumb, 2.5, 2.5);
    }
    painter.restore();
}

RowTextSelection::RowTextSelection(const QString &rowKey, const RowTextShape &shape, QColor fill, QColor text,
                                   QWidget *parent)
    : QWidget(parent), _key(rowKey), _layout(shape.text), _fill(fill), _text(text)
{
    setObjectName(QStringLiteral("row-text-selection"));
    // The widget has to take the focus to receive copy, select all and Escape, and losing it is
    // also what ends the selection.
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::IBeamCursor);
    _layout.setFormats(shape.formats);
    layRowText(_layout, shape.width, shape.quiet, shape.lines);
    _lines = shape.lines;
    _code = shape.code;
    _line = shape.quiet ? 13 * 1.35 : kRowTextLine;
    setGeometry(shape.box);
    setAccessibleName(shape.text);
}

RowTextSelection::~RowTextSelection() = default;

QString RowTextSelection::selectedText() const
{
    // A drag to the left leaves the cursor before the anchor, so both ends are sorted first:
    // anchor 9 and cursor 4 give five characters from 4.
    const int from = std::min(_anchor, _cursor);
    const int to = std::max(_anchor, _cursor);
    return _layout.text().mid(from, to - from);
}

// Turns a point into a position in the text. Points above the text give the start and points below
// the last line its end, so a drag past the edges selects all up to there.
int RowTextSelection::_cursorAt(QPoint point) const
{
    if (_layout.lineCount() == 0)
        return 0;
    int index = int(std::floor(point.y() / _line));
    for (int i = 0; i < _lines.size(); ++i) {
        index = i;
        if (point.y() < _lines[i].bottom)
            break;
        if (i == _lines.size() - 1)
            index = int(_lines.size());
    }
    if (index < 0 || point.y() < 0)
        return 0;
    if (index >= _layout.lineCount())
        return int(_layout.text().size());
    return _layout.lineAt(index).xToCursor(point.x());
}

void RowTextSelection::selectBetween(QPoint anchor, QPoint cursor)
{
    _anchor = _cursorAt(anchor);
    _cursor = _cursorAt(cursor);
    update();
}

// Selects from the word boundary before the point to the one after it.
void RowTextSelection::selectWordAt(QPoint point)
{
    const int at = _cursorAt(point);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, _layout.text());
    finder.setPosition(at);
    // A point right at the start of a word keeps that start; going to the boundary before would
    // take in what stands ahead of the word.
    int start = finder.isAtBoundary() && (finder.boundaryReasons() & QTextBoundaryFinder::StartOfItem)
                    ? at
                    : int(finder.toPreviousBoundary());
    // Looking for the start may have moved the finder, so it is set back before the search for the
    // end.
    finder.setPosition(at);
    int end = int(finder.toNextBoundary());
    // The finder returns -1 when there is no further boundary, which is taken as the start or the
    // end of the text.
    if (start < 0)
        start = 0;
    if (end < 0)
        end = int(_layout.text().size());
    _anchor = start;
    _cursor = end;
    update();
}

// An empty selection leaves the clipboard as it is.
void RowTextSelection::copy() const
{
    const QString text = selectedText();
    if (!text.isEmpty())
        QGuiApplication::clipboard()->setText(text);
}

void RowTextSelection::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The widget lies over the painted row and fills itself with the bubble's colour, so the text
    // below does not show through the text drawn here.
    painter.fillRect(rect(), _fill);
    QList<QTextLayout::FormatRange> selections;
    if (_anchor != _cursor) {
        QTextLayout::FormatRange range;
        range.start = std::min(_anchor, _cursor);
        range.length = std::abs(_cursor - _anchor);
        range.format.setBackground(palette().color(QPalette::Highlight));
        range.format.setForeground(palette().color(QPalette::HighlightedText));
        selections.append(range);
    }
    const DozPalette &palette = DozPalette::of(this);
    QList<QRect> views;
    for (const RowCodePanel &panel : std::as_const(_code)) {
        paintRowCodePanel(painter, panel, palette);
        views.append(panel.view);
    }
    drawRowText(painter, _layout, QPointF(0, 0), views, _text, rowRgba(palette.codeText), selections);
}

// Starts a new selection at the point, with both ends there. RowTextSelector also sends a press
// here itself when a drag that began in the viewport goes over to this widget.
void RowTextSelection::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    _dragging = true;
    _anchor = _cursor = _cursorAt(event->position().toPoint());
    update();
}

void RowTextSelection::mouseMoveEvent(QMouseEvent *event)
{
    if (!_dragging)
        return;
    _cursor = _cursorAt(event->position().toPoint());
    update();
}

void RowTextSelection::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    _dragging = false;
    // Gives back the mouse that RowTextSelector grabbed for this widget when the drag began.
    releaseMouse();
    // A click that selects nothing ends the selection.
    if (_anchor == _cursor)
        _end();
}

// Selects the word. The release that follows then finds two different ends and leaves the
// selection open.
void RowTextSelection::mouseDoubleClickEvent(QMouseEvent *event)
{
    selectWordAt(event->position().toPoint());
}

// Copies, selects all or ends the selection; other keys go on to the base class, so the screen's
// own shortcuts can still receive them.
void RowTextSelection::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Copy)) {
        copy();
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        _anchor = 0;
        _cursor = int(_layout.text().size());
        update();
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        _end();
        return;
    }
    QWidget::keyPressEvent(event);
}

void RowTextSelection::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    // The menu of the row keeps the selection; anything else taking the focus ends it.
    if (event->reason() != Qt::PopupFocusReason)
        _end();
}

// Ends the selection once, whatever led to it.
void RowTextSelection::_end()
{
    // Hiding a widget that has the focus makes it lose the focus, which would come back here
    // through focusOutEvent. The flag keeps ended() from being sent twice.
    if (_ending)
        return;
    _ending = true;
    emit ended();
    hide();
    // Deleted later because this runs inside the widget's own event handlers.
    deleteLater();
}

// Watches the viewport's mouse events to open a selection over a row's text. The finder tells
// which text lies under a point; without one the filter lets events through untouched.
RowTextSelector::RowTextSelector(QWidget *viewport, const Finder *finder, QObject *parent)
    : QObject(parent), _viewport(viewport), _finder(finder)
{
    if (_viewport)
        _viewport->installEventFilter(this);
}

RowTextSelector::~RowTextSelector()
{
    if (_viewport)
        _viewport->removeEventFilter(this);
    delete _selection.data();
}

// Called with the place where a row was just painted, so an open selection follows its row when
// the list scrolls. Only the position is corrected, the size stays as it was opened.
void RowTextSelector::painted(const QString &key, const QRect &rowBox, const QRect &textBox)
{
    if (_selection && _selection->rowKey() == key) {
        const QRect box = textBox.translated(rowBox.topLeft());
        if (_selection->geometry() != box)
            _selection->move(box.topLeft());
    }
}

// Called when a row is given up. A remembered press and an open selection of that row are dropped,
// since neither has anything left to stand on.
void RowTextSelector::released(const QString &key)
{
    if (_press && _press->first.key == key)
        _press.reset();
    if (_selection && _selection->rowKey() == key) {
        _selection->hide();
        _selection->deleteLater();
        // Cleared at once, because the widget lives on until the event loop deletes it and would
        // otherwise still count as the open selection.
        _selection.clear();
    }
}

// Opens a selection over the found text and closes the one before, so there is one at a time. Its
// colours are those of the bubble below, which makes it look like the row itself.
RowTextSelection *RowTextSelector::_open(const Found &found)
{
    if (_selection) {
        _selection->hide();
        _selection->deleteLater();
    }
    const DozPalette &palette = DozPalette::of(_viewport);
    const QColor fill = rowRgba(found.mine ? palette.mineBubble : palette.theirBubble);
    const QColor text = found.shape.quiet ? rowRgba(palette.muted)
                                          : rowRgba(found.mine ? palette.mineText : palette.text);
    _selection = new RowTextSelection(found.key, found.shape, fill, text, _viewport);
    _selection->show();
    _selection->setFocus(Qt::MouseFocusReason);
    return _selection;
}

// Turns a drag or a double click in the viewport into a text selection. Single presses and
// releases are passed on, so ordinary taps on the row still work.
bool RowTextSelector::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != _viewport || !_finder)
        return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        const auto *press = static_cast<QMouseEvent *>(event);
        _press.reset();
        if (press->button() != Qt::LeftButton)
            return false;
        const QPoint at = press->position().toPoint();
        // The text under the press is only remembered. Whether the press is a tap or a drag shows
        // later.
        if (std::optional<Found> found = _finder->textAt(at))
            _press = {std::move(*found), at};
        return false;
    }
    case QEvent::MouseMove: {
        const auto *move = static_cast<QMouseEvent *>(event);
        if (!_press || !(move->buttons() & Qt::LeftButton))
            return false;
        const QPoint at = move->position().toPoint();
        // Small movements stay a tap until the pointer has gone farther than the system's drag
        // distance.
        if ((at - _press->second).manhattanLength() <= QApplication::startDragDistance())
            return false;
        // Takes the press out before the selection is opened, so the same press cannot open a
        // second one.
        const auto [found, start] = *std::exchange(_press, std::nullopt);
        RowTextSelection *selection = _open(found);
        // Points in the viewport become points in the widget by taking off the corner of the
        // text's box.
        const QPoint origin = found.shape.box.topLeft();
        selection->selectBetween(start - origin, at - origin);
        // The drag goes on in the selection.
        QMouseEvent begin(QEvent::MouseButtonPress, QPointF(start - origin), move->globalPosition(), Qt::LeftButton,
                          Qt::LeftButton, move->modifiers());
        // The press makes the selection start its own dragging state, but it also sets both ends
        // to the start point. That is why the range is selected again right after it.
        QApplication::sendEvent(selection, &begin);
        selection->selectBetween(start - origin, at - origin);
        // The button went down over the viewport, so without the grab the next moves would still
        // go there and not to the selection. It is released in mouseReleaseEvent.
        selection->grabMouse();
        return true;
    }
    // A release before the drag distance was reached was a tap, so the remembered press is
    // forgotten and the event goes on to the row.
    case QEvent::MouseButtonRelease:
        _press.reset();
        return false;
    case QEvent::MouseButtonDblClick: {
        const auto *click = static_cast<QMouseEvent *>(event);
        if (click->button() != Qt::LeftButton)
            return false;
        const QPoint at = click->position().toPoint();
        const std::optional<Found> found = _finder->textAt(at);
        if (!found)
            return false;
        _press.reset();
        _open(*found)->selectWordAt(at - found->shape.box.topLeft());
        return true;
    }
    default:
        return false;
    }
}

// ---- The element's text side ---------------------------------------------------------------------

RowTextShape MessageElement::textShape() const
{
    // Describes the painted text for a selection laid over it. The formats are those of _layText
    // and the lines are the ones found there, so the selection has the same breaks.
    RowTextShape shape{_text,  _maxInner, _textBox, _quiet, rowMarkFormats(_rich.marks) + rowLitFormats(_lit, false),
                       _lines, {}};
    for (int block = 0; block < _code.size(); ++block) {
        RowCodePanel panel = _codePanel(block);
        // The selection widget starts at the corner of the text box, so the panels are moved from
        // the element's coordinates into those of the text.
        panel.panel.translate(-_textBox.topLeft());
        panel.view.translate(-_textBox.topLeft());
        shape.code.append(panel);
    }
    return shape;
}

// Lays the text out at the given width and returns the size it needs. The formats used here have
// no colours yet; _colourText adds them when the palette is known.
QSize MessageElement::_layText(int width)
{
    // Line feeds break lines; the layout reads them as line separators (the same positions).
    QString laid = _text;
    // One character is replaced by one character, so the starts and lengths of marks, spans and
    // lit words still fit.
    laid.replace(QLatin1Char('\n'), QChar(QChar::LineSeparator));
    _layout = std::make_unique<QTextLayout>(laid, rowTextFont(_quiet));
    // The shaped glyphs stay with the lines: without them every paint shapes the text again.
    _layout->setCacheEnabled(true);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    _layout->setTextOption(option);
    _layout->setFormats(rowMarkFormats(_rich.marks) + rowLitFormats(_lit, false));
    // Forgets the colours of the earlier layout, so the next _colourText does not take them as
    // already applied.
    _textColours = {0, 0};
    _maxInner = width;
    _lineUp();
    // Code lines do not wrap: their block asks for its longest line and its padding, up to the width.
    qreal prose = 0;
    for (int i = 0; i < _layout->lineCount(); ++i)
        if (std::none_of(_code.cbegin(), _code.cend(),
                         [i](const CodeExtent &code) { return i >= code.firstLine && i <= code.lastLine; }))
            prose = std::max(prose, _layout->lineAt(i).naturalTextWidth());
    int wanted = int(std::ceil(prose));
    qreal height = _lines.isEmpty() ? 0 : _lines.last().bottom;
    for (const CodeExtent &code : std::as_const(_code)) {
        // Code lines of 300 px ask for 300 + 2 * 13 = 326 px, which covers the padding and border
        // on both sides. Wider code is limited to the width and scrolls.
        wanted = std::max(wanted, code.natural + 2 * (kCodePadX + 1));
        // A code block at the end reaches past its last line by its padding and margin, so its
        // bottom and not that line's decides the height.
        height = std::max(height, code.bottom);
    }
    return {std::min(width, wanted), int(std::ceil(height))};
}

// Places the lines one below another, prose at the full width and code without wrapping inside
// room for its panel. It fills _lines and _code anew, so positions worked out from them have to be
// renewed after each call.
void MessageElement::_lineUp()
{
    _lines.clear();
    _code.clear();
    QList<int> blocks; // the code blocks' marks, in order
    for (int i = 0; i < _rich.marks.size(); ++i)
        if (_rich.marks[i].kind == RichMark::Kind::block)
            blocks.append(i);
    const qreal body = _textLine();
    qreal y = 0;
    int next = 0;  // the first block not passed yet
    int open = -1; // the block the lines are in, among _code
    int number = 0;
    _layout->beginLayout();
    for (QTextLine line = _layout->createLine(); line.isValid(); line = _layout->createLine(), ++number) {
        const int at = line.textStart();
        // Passes over the blocks that end at or before this line, so the next block is the only
        // one the line can be in.
        while (next < blocks.size() && _rich.marks[blocks[next]].start + _rich.marks[blocks[next]].length <= at)
            ++next;
        const bool inBlock = next < blocks.size() && at >= _rich.marks[blocks[next]].start;
        // A block is closed when the text leaves it or when another block starts directly after
        // it, so neighbouring blocks get separate panels.
        if (open >= 0 && (!inBlock || _code[open].mark != blocks[next])) {
            y += kCodePadBottom + 1 + kCodeMargin;
            _code[open].bottom = y;
            open = -1;
        }
        if (inBlock && open < 0) {
            CodeExtent code;
            code.mark = blocks[next];
            code.top = y;
            code.firstLine = number;
            // The label row takes 6 + 1 + 26 = 33 px above the code. In a block of two lines that
            // starts at 0, the lines run from 33 to 51.9 and on to 70.8, and with 19 px below it
            // the block ends at 89.8.
            y += kCodeMargin + 1 + kCodeHeader;
            _code.append(code);
            open = int(_code.size()) - 1;
        }
        if (open >= 0) {
            line.setLineWidth(kCodeNoWrap);
            // The padding and border place the code 13 px in, and the block's scroll moves it left
            // from there. A scroll set earlier is thus kept when the text is laid out again.
            line.setPosition(QPointF(1 + kCodePadX - _codeScroll.value(open), y + (kCodeLine - line.height()) / 2));
            _lines.append({kCodeNoWrap, line.position(), y, y + kCodeLine});
            y += kCodeLine;
            _code[open].lastLine = number;
            _code[open].natural = std::max(_code[open].natural, int(std::ceil(line.naturalTextWidth())));
        } else {
            line.setLineWidth(_maxInner);
            // Lines of larger headings grow past the body's line height.
            const qreal height = std::max(body, line.height());
            line.setPosition(QPointF(0, y + (height - line.height()) / 2));
            _lines.append({qreal(_maxInner), line.position(), y, y + height});
            y += height;
        }
    }
    _layout->endLayout();
    // The loop closes a block only when a further line follows, so one that reaches the end of the
    // text is closed here.
    if (open >= 0)
        _code[open].bottom = y + kCodePadBottom + 1 + kCodeMargin;
}

// Turns the extents of the code blocks into rectangles in the element. It needs the text box to be
// placed and the lines to be laid out, so it runs after both. The rectangles are rounded outwards
// to whole pixels.
void MessageElement::_placeCodePanels()
{
    for (int block = 0; block < _code.size(); ++block) {
        CodeExtent &code = _code[block];
        const qreal top = _textBox.top() + code.top + kCodeMargin;
        const qreal bottom = _textBox.top() + code.bottom - kCodeMargin;
        code.panel = QRectF(_textBox.left(), top, _textBox.width(), bottom - top).toAlignedRect();
        const qreal linesTop = _textBox.top() + _lines[code.firstLine].top;
        const qreal linesBottom = _textBox.top() + _lines[code.lastLine].bottom;
        code.view = QRectF(_textBox.left() + 1 + kCodePadX, linesTop, _textBox.width() - 2 * (1 + kCodePadX),
                           linesBottom - linesTop)
                        .toAlignedRect();
        // A scroll kept from a wider text stays within what the lines can go now.
        if (_codeScroll.value(block) > codeScrollMax(block))
            setCodeScroll(block, codeScrollMax(block));
    }
}

// Gathers a block's rectangles, label and state for painting. The scroll and the copied state are
// kept by the block's number, apart from the extents, because _lineUp clears those.
RowCodePanel MessageElement::_codePanel(int block) const
{
    const CodeExtent &code = _code[block];
    const RichMark &mark = _rich.marks[code.mark];
    return {code.panel, code.view, mark.label, codeCopied(block), code.natural, _codeScroll.value(block)};
}

void MessageElement::_paintCodePanels(QPainter &painter, const DozPalette &palette) const
{
    for (int block = 0; block < _code.size(); ++block)
        paintRowCodePanel(painter, _codePanel(block), palette);
}

QList<QRect> MessageElement::codeBlockRects() const
{
    QList<QRect> rects;
    for (const CodeExtent &code : _code)
        rects.append(code.panel);
    return rects;
}

// Gives the number of the block whose panel holds the point, or -1 when the point is outside them
// all.
int MessageElement::codeBlockAt(QPoint point) const
{
    for (int block = 0; block < _code.size(); ++block)
        if (_code[block].panel.contains(point))
            return block;
    return -1;
}

void MessageElement::setCodeCopied(int block, bool copied)
{
    if (copied == codeCopied(block))
        return;
    if (copied)
        _codeCopied.insert(block);
    else
        _codeCopied.remove(block);
    _pictureKey = 0;
}

// The farthest a block can scroll: lines of 500 px in a view of 200 px give 300. It is 0 for an
// unknown block and for code that fits.
int MessageElement::codeScrollMax(int block) const
{
    if (block < 0 || block >= _code.size())
        return 0;
    return std::max(0, _code[block].natural - _code[block].view.width());
}

// Scrolls a code block sideways by moving its lines, without laying the text out again. The scroll
// is kept between 0 and the most the lines can go.
void MessageElement::setCodeScroll(int block, int scroll)
{
    if (block < 0)
        return;
    // Before the panels are placed there is no width to limit by, so the value is stored as it is
    // and _placeCodePanels brings it into range later.
    if (block < _code.size() && !_code[block].view.isNull())
        scroll = std::min(scroll, codeScrollMax(block));
    scroll = std::max(0, scroll);
    if (_codeScroll.value(block) == scroll)
        return;
    _codeScroll.insert(block, scroll);
    // Without a layout there are no lines to move yet; the stored scroll is used when _lineUp
    // places them.
    if (block >= _code.size() || !_layout)
        return;
    for (int i = _code[block].firstLine; i <= _code[block].lastLine; ++i) {
        QTextLine line = _layout->lineAt(i);
        line.setPosition(QPointF(1 + kCodePadX - scroll, line.y()));
        // The stored line is moved as well, because textShape hands it to the selection, which has
        // to open at the same scroll.
        _lines[i].position = line.position();
    }
    _pictureKey = 0;
}

QRect MessageElement::codeBarRect(int block) const
{
    if (codeScrollMax(block) <= 0)
        return {};
    // The bar takes presses across the padding under the lines.
    const CodeExtent &code = _code[block];
    return QRect(code.view.left(), code.view.bottom() + 1, code.view.width(), code.panel.bottom() - code.view.bottom());
}

// A hit's index counts only the spans of its own kind. With a link, a mention and a second link,
// the link hit of index 1 means the third span. Parts that are no link, mention or command give
// null.
const RichSpan *MessageElement::spanOf(const RowHit &hit) const
{
    const std::optional<RichSpan::Kind> kind = hit.part == RowHit::Part::link ? std::optional(RichSpan::Kind::link)
                                               : hit.part == RowHit::Part::mention
                                                   ? std::optional(RichSpan::Kind::mention)
                                               : hit.part == RowHit::Part::command
                                                   ? std::optional(RichSpan::Kind::command)
                                                   : std::nullopt;
    int seen = 0;
    for (const RichSpan &span : _rich.spans)
        if (kind && span.kind == *kind && seen++ == hit.index)
            return &span;
    return nullptr;
}

// Puts the colours into the layout's formats when they differ from those already there. It runs
// while painting, so in the usual case the comparison of the two keys is all it does.
void MessageElement::_colourText(QColor link, QColor token, const DozPalette &palette)
{
    // The lit words follow the palette's accent, which the link colour stands for; inline code its
    // code colour.
    const std::pair<QRgb, QRgb> colours{link.rgba() ^ palette.code, token.rgba() ^ palette.teal};
    if (!_layout || _textColours == colours)
        return;
    // Formats handed to draw() would shape the text again on every paint; kept in the layout they
    // are shaped once.
    _textColours = colours;
    QList<QTextLayout::FormatRange> formats = rowMarkFormats(_rich.marks, &palette);
    for (const RichSpan &span : std::as_const(_rich.spans)) {
        QTextLayout::FormatRange range;
        range.start = span.start;
        range.length = span.length;
        const bool isLink = span.kind == RichSpan::Kind::link;
        range.format.setForeground(isLink ? link : token);
        if (isLink) {
            range.format.setFontUnderline(true);
            range.format.setUnderlineColor(link);
        }
        formats.append(range);
    }
    formats += rowLitFormats(_lit, _facts.highlight && _facts.highlight->current(), &palette);
    // Text without links, tokens, inline code or a current find hit has the formats it was laid out with.
    if (formats == _layout->formats())
        return;
    _layout->setFormats(formats);
    // New formats drop the lines: lay them out again at the same width.
    _lineUp();
    // _lineUp has made the code extents anew without their rectangles, so the panels have to be
    // placed again before they are painted.
    _placeCodePanels();
}

// Works out the quote and the line telling where a saved message came from. Both stand above the
// text, so only the first piece of a message has them.
void MessageElement::_deriveTextSide()
{
    const ChatMessage &first = _row.messages.first();
    if (_row.segment != 0)
        return;
    if (first.reply) {
        // A reply known just by its id uses the message that addRowTextFacts found. If none was
        // found, the element has no quote at all.
        const std::optional<ReplyRef> reply = first.reply->idOnly ? _facts.quoted : first.reply;
        if (reply) {
            _quoted = true;
            _quote.deleted = reply->deleted;
            _quote.gone = reply->deleted || reply->hidden;
            // A deleted or hidden message shows only a fixed text, without name or thumbnail, so
            // nothing of its content is left in the row. Deleted is tested first when both apply.
            if (_quote.gone) {
                _quote.text = reply->deleted ? doz::tr("Tin đã bị xoá") : doz::tr("Tin bị ẩn");
            } else {
                // The name comes from the facts, then from the reply itself. A reply to a bot
                // without a name shows none, and what is left is one's own message.
                _quote.name = !_facts.quoteName.isEmpty() ? _facts.quoteName
                              : !reply->name.isEmpty()    ? reply->name
                              : reply->fromBot            ? QString()
                                                          : doz::tr("Bạn");
                _quote.text = replyPreview(*reply);
                _quote.thumb = _facts.quoteThumb;
                if (_quote.thumb)
                    _quoteFile = reply->file;
            }
        }
    }
    if (first.savedFrom)
        _savedFrom = first.savedFrom;
}

// Copies the facts into the data from which the meta line is measured and painted. It has to run
// before either, since the width depends on which parts are set.
void MessageElement::_deriveMeta()
{
    const ChatMessage &first = _row.messages.first();
    if (_row.segmentCount > 1)
        _joinGap = rowPiece(first, _row.segment, _row.segmentCount, first.text).join;
    // Only the first piece of a split message gets this separate line.
    if (_row.segmentCount > 1 && _row.segment == 0 && !first.via.isEmpty())
        _via = doz::trf("qua {via}", {{QStringLiteral("via"), first.via}});
    _meta.text = _metaText;
    _meta.reaction = _reaction;
    _meta.pinned = _facts.pinned;
    _meta.linked = _facts.linkShared;
    _meta.remembered = _facts.pinned && _facts.remembered;
    _meta.pending = _pending;
    _meta.failed = _facts.problem.has_value();
    _meta.share = _facts.uploadShare;
    // Ticks stand only on own messages that were confirmed; a pending one shows the clock instead.
    _meta.ticks = own() && !_pending;
    _meta.read = _facts.read;
    _meta.saved = _facts.saved;
    _meta.person = _facts.person;
    _meta.groupSeen = _facts.groupSeen;
    // The text of a failed send belongs under the last piece, where the buttons for sending again
    // and discarding stand.
    if (_facts.problem && _row.segment == _row.segmentCount - 1)
        _problem = *_facts.problem;
}

int MessageElement::_placeButtons(int left, int bubbleWidth, int maxBubble, int bubbleHeight)
{
    // The lines stand under the bubble on its side: as wide as the widest line wants, at least
    // 220 px and at most the bubble's width. A line's buttons keep their own width and wrap onto a
    // further line when they do not fit; the room left on a line is shared among its buttons, so
    // no text is cut while another button has room to spare.
    const auto natural = [this](const ChatButton &button) {
        // Measured as picked when it is the picked one, since the bold text is wider and would
        // otherwise be cut.
        return rowButtonSize(button.text, _facts.picked && button.callbackData == _facts.picked).width();
    };
    int widest = 0;
    for (const QList<ChatButton> &line : std::as_const(_buttons)) {
        int sum = 0;
        for (const ChatButton &button : line)
            sum += natural(button) + (sum > 0 ? kRowButtonGap : 0);
        widest = std::max(widest, sum);
    }
    // The upper limit is raised to the minimum in a very narrow bubble, because std::clamp needs
    // limits in the right order.
    const int width = std::clamp(widest, kRowButtonsMin, std::max(kRowButtonsMin, maxBubble));
    // Own buttons end at the bubble's right edge: a bubble of 150 px at 100 with buttons of 220 px
    // puts them at 30. Others start at the bubble's left edge.
    const int lineLeft = own() ? left + bubbleWidth - width : left;
    const int height = rowButtonSize(QStringLiteral("M"), false).height();
    int top = bubbleHeight + 3;
    int index = 0;
    for (const QList<ChatButton> &line : std::as_const(_buttons)) {
        qsizetype from = 0;
        while (from < line.size()) {
            // One wrapped line: as many buttons as fit, at least one (a wider one is elided).
            QList<int> widths{std::min(natural(line[from]), width)};
            int used = widths.first();
            qsizetype to = from + 1;
            for (; to < line.size(); ++to) {
                const int next = natural(line[to]);
                if (used + kRowButtonGap + next > width)
                    break;
                widths.append(next);
                used += kRowButtonGap + next;
            }
            const int count = int(widths.size());
            // With 50 px left over for three buttons, each gets 16 more and the last takes the
            // other 2, so the line is filled exactly.
            const int extra = width - used;
            int x = lineLeft;
            for (int i = 0; i < count; ++i) {
                // The last one takes the rounding, so the line ends where a one-button line does.
                const int cell = i == count - 1 ? lineLeft + width - x : widths[i] + extra / count;
                // The index runs on over all lines in reading order and is what a hit and
                // _buttonAt use to find the button again, so wrapping does not change it.
                _boxes.append({RowHit::Part::button, QRect(x, top, cell, height), index++, _row.messages.last().id});
                x += cell + kRowButtonGap;
            }
            top += height + kRowButtonGap;
            from = to;
        }
    }
    // The y below the buttons, which includes the gap after the last line.
    return top;
}

// Paints one box of the element if it belongs to the text side and tells whether it did. False
// leaves the box to the caller, so a new part needs its case here or there.
bool MessageElement::_paintTextSide(QPainter &painter, const Box &box, const DozPalette &palette)
{
    const bool mine = own();
    switch (box.part) {
    case RowHit::Part::quote: {
        RowQuote quote = _quote;
        // The colour is worked out at painting time, since it depends on the brightness and would
        // be wrong after a change of palette.
        if (_facts.quoteAccent && !quote.name.isEmpty())
            quote.accent = rowNameColour(quote.name, palette.brightness);
        paintRowQuote(painter, box.rect, quote, _quoteImage, palette);
        return true;
    }
    case RowHit::Part::savedFrom:
        if (_savedFrom)
            paintRowSavedFrom(painter, box.rect, *_savedFrom, palette);
        return true;
    case RowHit::Part::forward:
        paintRowForward(painter, box.rect, _forward, rowRgba(mine ? palette.mineMuted : palette.tealText));
        return true;
    case RowHit::Part::via:
        painter.setFont(rowTextPartFont(11));
        painter.setPen(rowRgba(mine ? palette.mineMuted : palette.meta));
        rowTextLine(painter, box.rect, Qt::AlignLeft, _via);
        return true;
    case RowHit::Part::sender:
        painter.setFont(rowTextPartFont(13, QFont::Bold));
        painter.setPen(rowNameColour(_senderName, palette.brightness));
        rowTextLine(painter, box.rect, Qt::AlignLeft, _senderName);
        return true;
    case RowHit::Part::meta:
        paintRowMeta(painter, box.rect, _meta, mine, palette);
        return true;
    case RowHit::Part::retry:
        // Draws the problem and both buttons in one go, from the box of the whole failed row. That
        // is why the discard part below has nothing to paint and only reports itself as done.
        paintRowFailed(painter, _failedBox, _problem, palette);
        return true;
    case RowHit::Part::discard:
        return true;
    case RowHit::Part::button: {
        const ChatButton button = _buttonAt(box.index);
        paintRowButton(painter, box.rect, button.text, _facts.picked && button.callbackData == _facts.picked, palette);
        return true;
    }
    default:
        return false;
    }
}

} // namespace doz
