/*
 * Turns a row of messages and the facts gathered about it into a painted bubble with a height, an
 * image, hit areas and a text description. The constructor derives texts, files, buttons and meta
 * once; layout() then stacks them as pieces from the top and turns the pieces into boxes in the
 * row's own coordinates. paint(), hitTest(), partRect() and look() read what those two steps left
 * behind, so layout() has to run before paint() draws or a point finds a part. The drawn image is
 * kept between paints, while answer cards, the plan card, the footer view and voice elements are
 * painted live over it. A change of the cached content zeroes _pictureKey, and a change of the
 * cards' shape sets _width to -1, which forces a new placement.
 */
#include "messages/ui/message_row_element.h"

#include "messages/ui/row_part.h"

#include "choices/choice_logic.h"
#include "choices/ui/choice_panel.h"

#include "messages/ui/message_row_painter.h"
#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "messages/ui/bubble_look.h"
#include "widgets/bubble_icons.h"
#include "widgets/open_link.h"
#include "messages/ui/marks.h"
#include "messages/ui/message_row_actions.h"
#include "messages/ui/message_row_elements.h"
#include "messages/ui/message_rows.h"
#include "messages/ui/pictures.h"
#include "files/ui/picture_decode.h"
#include "engine/clock.h"
#include "l10n/l10n.h"
#include "people/ui/safety.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "pins/pins.h"
#include "models/reply.h"
#include "state/blocks_state.h"
#include "state/chats_state.h"
#include "state/files.h"
#include "state/state.h"
#include "messages/ui/joined_bubble.h"
#include "widgets/controls/dialogs.h"
#include "media/ui/picture_viewer.h"
#include "messages/ui/rich_text.h"
#include "saved/ui/saved.h"
#include <QAction>
#include <QCursor>
#include <QFont>
#include <QMenu>
#include <QMetaObject>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPaintDevice>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QPointer>
#include <QSizeF>
#include <QWidget>
#include <QRegularExpression>
#include <QStaticText>
#include <QTransform>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

namespace doz {

// ---- Painted message rows ----------------------------------------------------------------------

namespace {

// The bubble's own measures, so that a painted row reads like the widget one.
constexpr int kElementPadX = 12;
constexpr int kElementPadY = 8;
constexpr int kElementGap = 4;
constexpr int kElementFooterGap = 6; // between the footer's own view and the meta line
constexpr int kElementBelow = 4;     // room under the bubble (the light theme's shadow)
constexpr int kElementSide = 0;      // the list's insets already keep the rows off its edges
constexpr int kElementAvatar = 32;
constexpr int kElementAvatarGap = 8;
// One text line, 21.3 pixels. _place rounds it to 21 for the empty space of a paragraph gap.
constexpr qreal kElementLine = 15 * 1.42;
// Also the fallback height of a voice row without an element: its 36-pixel circle stands 4 pixels
// from the top, which leaves 4 below.
constexpr int kFileRow = 44;
constexpr int kElementButtonGap = 3;

QFont elementFont(int pixels, QFont::Weight weight = QFont::Normal)
{
    QFont font;
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

// A file still being sent does not count as live, nor does one that is gone. _derive asks this for
// pictures and videos; voices and plain files are taken while pending too.
bool elementLiveFile(const ChatMessage &m)
{
    return !m.pending && m.file && !m.file->gone;
}

// Rounds to the nearest second and pads the seconds to two digits: 61500 ms becomes 62 seconds and
// reads "1:02". Minutes are not carried into hours, so an hour reads "60:00".
QString elementDuration(qint64 ms)
{
    const qint64 seconds = (ms + 500) / 1000;
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

// A plain name for a part. look() adds an "s" to it when it counts spans, as in "links 2", so
// changing a name here changes that description as well. The switch has no default; a value
// outside it gives an empty string.
QString partName(RowHit::Part part)
{
    switch (part) {
    case RowHit::Part::none:
        return QStringLiteral("none");
    case RowHit::Part::bubble:
        return QStringLiteral("bubble");
    case RowHit::Part::sender:
        return QStringLiteral("sender");
    case RowHit::Part::forward:
        return QStringLiteral("forward");
    case RowHit::Part::quote:
        return QStringLiteral("quote");
    case RowHit::Part::picture:
        return QStringLiteral("picture");
    case RowHit::Part::video:
        return QStringLiteral("video");
    case RowHit::Part::voice:
        return QStringLiteral("voice");
    case RowHit::Part::file:
        return QStringLiteral("file");
    case RowHit::Part::text:
        return QStringLiteral("text");
    case RowHit::Part::link:
        return QStringLiteral("link");
    case RowHit::Part::mention:
        return QStringLiteral("mention");
    case RowHit::Part::command:
        return QStringLiteral("command");
    case RowHit::Part::meta:
        return QStringLiteral("meta");
    case RowHit::Part::button:
        return QStringLiteral("button");
    case RowHit::Part::avatar:
        return QStringLiteral("avatar");
    case RowHit::Part::linkAlbum:
        return QStringLiteral("link album");
    case RowHit::Part::savedFrom:
        return QStringLiteral("saved-from");
    case RowHit::Part::retry:
        return QStringLiteral("retry");
    case RowHit::Part::discard:
        return QStringLiteral("discard");
    case RowHit::Part::via:
        return QStringLiteral("via");
    case RowHit::Part::shareMark:
        return QStringLiteral("share mark");
    case RowHit::Part::codeCopy:
        return QStringLiteral("code-copy");
    case RowHit::Part::choice:
        return QStringLiteral("choice");
    case RowHit::Part::choiceInfo:
        return QStringLiteral("choice-info");
    case RowHit::Part::planCard:
        return QStringLiteral("plan-card");
    case RowHit::Part::footer:
        return QStringLiteral("footer");
    case RowHit::Part::roomLine:
        return QStringLiteral("room-line");
    }
    return {};
}

// Everything that does not depend on the width is derived here from the moved-in row and facts.
// Positions wait for layout().
MessageElement::MessageElement(MessageRow row, ElementFacts facts) : _row(std::move(row)), _facts(std::move(facts))
{
    _derive();
}

MessageElement::~MessageElement() = default;

// Compares the panel's shape with the stamp _place took when it last placed the cards. Only a
// different shape drops the width, so that the next layout() call places the row again; with the
// same shape the placement stands and repainting is enough. Until that layout() call paint() draws
// nothing.
void MessageElement::choiceChanged()
{
    if (_choicePanel && _cards && _choicePanel->shapeStamp() != _choiceShape)
        _width = -1;
}

// Finds where an added element stands from its pointer alone. Voices are looked up by message id,
// and their position in _voiceIds is the index their box carries. A null or foreign element gives
// an empty rectangle.
QRect MessageElement::rowElementRect(const RowElement *element) const
{
    if (!element)
        return {};
    if (element == _parts.card)
        return _cardBox;
    if (element == _parts.footer)
        return _footerBox;
    for (int i = 0; i < _voiceIds.size(); ++i)
        if (_parts.voices.value(_voiceIds[i]) == element)
            return partRect(RowHit::Part::voice, i);
    return {};
}

// The reverse of rowElementRect: the element under a point together with its box, so that the
// caller can turn the point into the element's own coordinates. A null element means none of them
// lies there.
std::pair<RowElement *, QRect> MessageElement::rowElementAt(QPoint point) const
{
    if (_parts.card && _cardBox.contains(point))
        return {_parts.card, _cardBox};
    if (_parts.footer && _footerBox.contains(point))
        return {_parts.footer, _footerBox};
    for (int i = 0; i < _voiceIds.size(); ++i)
        if (RowElement *voice = _parts.voices.value(_voiceIds[i]))
            if (const QRect box = partRect(RowHit::Part::voice, i); box.contains(point))
                return {voice, box};
    return {nullptr, QRect()};
}

// The first message decides the side for the whole row. An empty row counts as not own.
bool MessageElement::own() const
{
    return !_row.messages.isEmpty() && !_row.messages.first().fromBot;
}

// The order matters here: _cards must be known before the texts are gathered, and the rich text
// must be made before the highlights, whose places are measured in the shown text.
void MessageElement::_derive()
{
    if (_row.messages.isEmpty())
        return;
    const ChatMessage &first = _row.messages.first();
    const bool firstSegment = _row.segment == 0;
    // The name belongs to the top of the other side's bubble, so the later pieces of a long text
    // go without it.
    if (_facts.sender && firstSegment && !own())
        _senderName = _facts.sender->name;
    if (firstSegment && first.forwardFrom)
        _forward = doz::trf("Chuyển tiếp từ {name}", {{QStringLiteral("name"), first.forwardFrom->shownName()}});
    _deriveTextSide();
    // Cards belong under the end of the message, so of a long text's pieces only the last can have
    // them. The code further down reads the last message's choice without a check whenever _cards
    // is true, and relies on rowChoiceCards for that.
    _cards = _row.segment == _row.segmentCount - 1
             && rowChoiceCards(_row.messages.last(), _facts.laterMessages, _facts.replyPick);
    QStringList texts;
    for (const ChatMessage &m : _row.messages) {
        // Sorts the files into four kinds, first match wins, keeping each file list parallel to
        // its list of message ids; box indexes point into both. A pending video fails the live
        // test and ends up among the plain files, while a pending image joins none of the four
        // lists.
        if (elementLiveFile(m) && m.file->isImage()) {
            _pictures.append(*m.file);
            _pictureIds.append(m.id);
        } else if (elementLiveFile(m) && m.file->isVideo()) {
            _videos.append(*m.file);
            _videoIds.append(m.id);
        } else if (m.file && !m.file->gone && (m.file->isVoice() || m.file->isAudio())) {
            _voices.append(*m.file);
            _voiceIds.append(m.id);
        } else if (m.file && !m.file->gone && !m.file->isImage()) {
            _files.append(*m.file);
            _fileIds.append(m.id);
        }
        // While the options show as cards, the list the server appended for others goes.
        const QString shown = _cards && &m == &_row.messages.last() ? choiceVisibleText(m.text, *m.choice) : m.text;
        // A message without text adds nothing, so a picture without a caption leaves no blank line
        // in the joined text.
        if (!shown.isEmpty())
            texts.append(shown);
        // The first reaction found in the row is kept; later ones do not replace it. The edited
        // and pending flags below are set as soon as one message has them.
        if (_reaction.isEmpty())
            _reaction = m.reaction;
        _edited = _edited || m.edited;
        _pending = _pending || m.pending;
    }
    // Buttons come from the last message and stand under the last piece. Where cards show,
    // rowButtonsBesideCards picks which of the buttons remain next to them.
    if (_row.segment == _row.segmentCount - 1) {
        const ChatMessage &last = _row.messages.last();
        _buttons = rowButtonLines(last, _facts.answeredAfter || (_facts.laterMessages && rowHasChoices(last)));
        if (_cards)
            _buttons = rowButtonsBesideCards(_buttons, *last.choice);
    }
    // A piece of a long text is cut from the first message's text alone; a row in one piece joins
    // the texts of its messages with line breaks.
    if (_row.segmentCount > 1)
        _text = rowPiece(first, _row.segment, _row.segmentCount, first.text).piece;
    else
        _text = texts.join(QLatin1Char('\n'));
    // A bot's notices (every message with a kind) read as quiet plain text, without tokens.
    _quiet = first.fromBot && std::all_of(_row.messages.cbegin(), _row.messages.cend(), [](const ChatMessage &m) {
                 return !m.kindHint.isEmpty();
             });
    // Taken before the shown text replaces _text below, so it keeps the text as written. For a
    // piece of a long text it is the whole message, not the piece.
    _copy = _row.segmentCount > 1 ? first.text : _text;
    if (!_quiet) {
        // The commands' answers came with the facts: the screen was asked for them once per build.
        struct Answers final : RichTokens {
            // Held by reference: the hash is the member _facts.commands, which outlives this local
            // object.
            const QHash<QString, QString> &answers;
            explicit Answers(const QHash<QString, QString> &a) : answers(a) {}
            std::optional<QString> commandFor(const QString &command, const std::optional<QString> &bot) const override
            {
                // The lookup builds its key from the command and the bot together, so the facts
                // must have been filled under the same RichCommand key. A command that was not
                // answered gives nullopt.
                const auto found = answers.constFind(RichCommand{command, bot}.key());
                return found == answers.cend() ? std::nullopt : std::optional<QString>(*found);
            }
        };
        const Answers answers(_facts.commands);
        // Without tokens in the facts a null pointer goes in place of the answers. From the next
        // line on _text is the shown text, and the positions of spans and marks refer to it.
        _rich = ::doz::richText(_text, _facts.tokens ? &answers : nullptr);
        _text = _rich.shown;
    }
    // Searched in the text as shown, after the rich text has been made, so that the found places
    // match the characters on screen.
    if (_facts.highlight && !_facts.highlight->words().isEmpty())
        _lit = highlights(_text, _facts.highlight->words());
    QStringList meta;
    // The meta line is built in the order via, edited mark, time, for instance "qua X · đã sửa ·
    // 14:05". Pieces of a long text leave the via out, and the time is the first message's in the
    // local time zone.
    if (_row.segmentCount == 1 && !first.via.isEmpty())
        meta.append(doz::trf("qua {via}", {{QStringLiteral("via"), first.via}}));
    if (_edited)
        meta.append(doz::tr("đã sửa"));
    meta.append(first.date.toLocalTime().toString(QStringLiteral("HH:mm")));
    _metaText = meta.join(QStringLiteral(" · "));
    _deriveMeta();
    _deriveMedia();
}

// Places the parts only when the width differs from the last one; otherwise the kept height is
// returned at once. Setting _width to -1 elsewhere is what makes the next call place them again.
// _layouts counts the real placements.
int MessageElement::layout(int width)
{
    if (width != _width) {
        _width = width;
        _place(width);
        ++_layouts;
    }
    return _height;
}

// Works in two passes. The first lists the pieces with their sizes from top to bottom, the widest
// of which sets the bubble's width; the second gives them positions, since the left edge of an own
// bubble and the right end of the meta line are unknown until then. Whatever an earlier width left
// is cleared first.
void MessageElement::_place(int width)
{
    _boxes.clear();
    _layout.reset();
    _lines.clear();
    _code.clear();
    _textBox = _metaBox = _avatarBox = _bubble = _failedBox = QRect();
    if (_row.messages.isEmpty()) {
        // An empty row still answers a height of one pixel, and paint() returns early for it.
        _height = 1;
        return;
    }
    const BubbleWidths widths = bubbleWidths(width);
    // With the avatar column the bubble starts 32 + 8 = 40 pixels in, whether or not this row
    // shows the avatar itself, so the bubbles of a run line up.
    const int avatarRoom = _facts.avatarColumn ? kElementAvatar + kElementAvatarGap : 0;
    // The floor of 60 keeps the column positive in a very narrow list: 60 less twice 12 of padding
    // still leaves 36 pixels for the content.
    const int maxBubble = std::max(60, std::min(widths.maxBubble, width - 2 * kElementSide - avatarRoom));
    const int maxInner = maxBubble - 2 * kElementPadX;
    _maxInner = maxInner;
    const int media = std::min(widths.content, maxInner);

    // The column's parts from the top; x is set once the bubble's width is known.
    struct Piece {
        // One entry of the column. The index points into the list of its kind, with -1 where there
        // is no list. A messageId of 0 makes hitTest keep the first message's id.
        RowHit::Part part;
        int height;
        int width;
        int index = -1;
        qint64 messageId = 0;
    };
    QList<Piece> pieces;
    int inner = 0;
    const qint64 firstId = _row.messages.first().id;
    // The via line, the quote, the Saved-from line, the forwarded line and the sender, in this order.
    if (!_via.isEmpty())
        pieces.append(
            {RowHit::Part::via, rowViaSize(_via).height(), std::min(maxInner, rowViaSize(_via).width()), -1, firstId});
    if (_quoted)
        pieces.append({RowHit::Part::quote, rowQuoteHeight(), std::min(widths.quote, maxInner), -1, firstId});
    if (_savedFrom)
        pieces.append({RowHit::Part::savedFrom, rowSavedFromHeight(),
                       std::min(maxInner, rowSavedFromWidth(*_savedFrom)), -1, firstId});
    if (!_forward.isEmpty()) {
        const QSize size = rowForwardSize(_forward);
        pieces.append({RowHit::Part::forward, size.height(), std::min(maxInner, size.width()), -1, firstId});
    }
    if (!_senderName.isEmpty()) {
        const QFontMetricsF metrics(elementFont(13, QFont::Bold));
        const int w = std::min(maxInner, int(std::ceil(metrics.horizontalAdvance(_senderName))) + 1);
        pieces.append({RowHit::Part::sender, int(std::ceil(metrics.height())), w, -1, firstId});
    }
    for (const MediaPiece &piece : _mediaPieces(media, maxInner, false))
        pieces.append({piece.part, piece.height, piece.width, piece.index, firstId});
    // While _held is set a single frame stands for the pictures, however many there are. Otherwise
    // one picture gets its own frame and several get the album, whose piece carries index -1 and
    // id 0 because _albumHit works both out from the thumbnail under the point.
    if (_held && !_pictures.isEmpty()) {
        pieces.append({RowHit::Part::picture, _heldHeight(media), media, 0, _pictureIds.first()});
    } else if (_pictures.size() == 1) {
        pieces.append(
            {RowHit::Part::picture, pictureFrameHeight(media, _pictures.first()), media, 0, _pictureIds.first()});
    } else if (_pictures.size() > 1) {
        // The album: one frame paging through the pictures, and the strip of thumbnails.
        pieces.append({RowHit::Part::picture, albumHeight(media, int(_pictures.size())), media, -1, 0});
    }
    for (int i = 0; i < _videos.size(); ++i) {
        // The still card: the player is made only when the video plays.
        const QSize still = _videoSize(media, _videos[i]);
        pieces.append({RowHit::Part::video, still.height(), still.width(), i, _videoIds[i]});
    }
    for (int i = 0; i < _voices.size(); ++i) {
        // This size serves when the voice has no element of its own. An element is offered the
        // same width and its answer replaces both measures.
        QSize voice(std::min(maxInner, widths.voice), kFileRow);
        if (RowElement *element = _parts.voices.value(_voiceIds[i]))
            voice = element->layout(voice.width());
        pieces.append({RowHit::Part::voice, voice.height(), voice.width(), i, _voiceIds[i]});
    }
    for (int i = 0; i < _files.size(); ++i) {
        const QSize row = _fileRowSize(_files[i], maxInner);
        pieces.append({RowHit::Part::file, row.height(), row.width(), i, _fileIds[i]});
    }
    // The gap is a piece of the part none: it takes up height in the column but gets no box, so it
    // is neither painted nor hit.
    if (_joinGap) // a new paragraph keeps a line's gap above it
        pieces.append({RowHit::Part::none, int(std::round(kElementLine)), 0, -1, 0});
    // A live plan card stands in the bubble in place of the message's text; the text comes back
    // when the card no longer applies.
    _cardBox = QRect();
    // An empty size is how the card says it does not apply, and then the text is laid out instead.
    // While the card stands _layText is not called, so there is no text layout or text box for the
    // row.
    const QSize card = _parts.card ? _parts.card->layout(maxInner) : QSize();
    if (!card.isEmpty()) {
        pieces.append({RowHit::Part::planCard, card.height(), card.width(), -1, _row.messages.last().id});
    } else if (!_text.isEmpty()) {
        const QSize text = _layText(maxInner);
        pieces.append({RowHit::Part::text, text.height(), text.width(), -1, firstId});
    }
    for (const MediaPiece &piece : _mediaPieces(media, maxInner, true))
        pieces.append({piece.part, piece.height, piece.width, piece.index, _row.messages.last().id});
    // The footer's own view stands at the start of the meta line, the meta at its end.
    const QSize footer = _parts.footer && _row.segment == _row.segmentCount - 1 ? _parts.footer->layout(maxInner)
                                                                                : QSize();
    // A footer view that answers an empty size is treated as missing, and the meta line then keeps
    // its own size.
    const bool withFooter = footer.width() > 0 && footer.height() > 0;
    const QSize metaSize(std::min(maxInner, rowMetaWidth(_meta)), rowMetaHeight(_meta));
    // Only the last piece of a long text has a meta line. With a footer the line is as tall as the
    // taller of the two and as wide as both plus the gap, limited to the column.
    if (_row.segment == _row.segmentCount - 1)
        pieces.append(
            {RowHit::Part::meta, withFooter ? std::max(metaSize.height(), footer.height()) : metaSize.height(),
             withFooter ? std::min(maxInner, footer.width() + kElementFooterGap + metaSize.width()) : metaSize.width(),
             -1, _row.messages.last().id});
    if (!_problem.isEmpty()) {
        // The failed send's row takes the column's width.
        const int w = std::min(maxInner, rowFailedWidth(_problem));
        pieces.append({RowHit::Part::retry, rowFailedHeight(_problem, w), w, -1, firstId});
    }
    for (const Piece &piece : std::as_const(pieces))
        inner = std::max(inner, piece.width);

    // The pieces of a long text take the bubble's whole width, so that they join.
    const int bubbleWidth = _row.segmentCount > 1 ? std::max(inner + 2 * kElementPadX, maxBubble)
                                                  : inner + 2 * kElementPadX;
    // Taken back from the bubble, because a piece of a long text may have widened it beyond its
    // widest part. The meta line and the text box below are set against this width.
    inner = bubbleWidth - 2 * kElementPadX;
    int y = kElementPadY;
    int columnHeight = 0;
    // Gaps stand between pieces, not before the first. Pieces of 20, 60 and 14 make 94 + 2 × 4 =
    // 102, the bubble is 102 + 16 = 118 high, and a row without buttons or cards takes 118 + 4 =
    // 122.
    for (int i = 0; i < pieces.size(); ++i)
        columnHeight += pieces[i].height + (i > 0 ? kElementGap : 0);
    const int bubbleHeight = columnHeight + 2 * kElementPadY;
    // Own bubbles end at the right edge: 200 wide in a row of 400 starts at 200. The others start
    // at 0, or at 40 beside the avatar column.
    const int left = own() ? width - kElementSide - bubbleWidth : kElementSide + avatarRoom;
    _bubble = QRect(left, 0, bubbleWidth, bubbleHeight);
    const int x = left + kElementPadX;
    _footerBox = QRect();
    for (const Piece &piece : std::as_const(pieces)) {
        QRect box(x, y, piece.width, piece.height);
        // QRect::right() is the last pixel inside the box, so the column's right end is x + inner
        // - 1.
        if (piece.part == RowHit::Part::meta)
            box.moveRight(x + inner - 1);
        // The footer is centred in the line's height and the meta sits on its bottom. With the
        // line at 100 and 24 high, a meta 14 high starts at 124 - 14 = 110. The box shrinks to the
        // meta alone, so that the footer keeps its own hit area.
        if (piece.part == RowHit::Part::meta && withFooter) {
            // The view at the line's start, the meta at its end, on the line's bottom.
            _footerBox = QRect(QPoint(x, box.top() + (box.height() - footer.height()) / 2), footer);
            box = QRect(x + inner - metaSize.width(), box.bottom() + 1 - metaSize.height(), metaSize.width(),
                        metaSize.height());
        }
        if (piece.part == RowHit::Part::none) {
            y += piece.height + kElementGap;
            continue;
        }
        // This one piece becomes two boxes, retry and discard. The row as a whole is kept in
        // _failedBox and not among the boxes, so a tap between the two counts as a tap on the
        // bubble.
        if (piece.part == RowHit::Part::retry) {
            // The failed send's row: its text, then "Gửi lại" and "Xoá" at the right.
            box.setWidth(inner);
            _failedBox = box;
            const RowFailedBoxes failed = rowFailedBoxes(box, _problem);
            _boxes.append({RowHit::Part::retry, failed.retry, -1, piece.messageId});
            _boxes.append({RowHit::Part::discard, failed.discard, -1, piece.messageId});
            y += piece.height + kElementGap;
            continue;
        }
        if (piece.part == RowHit::Part::planCard) {
            _cardBox = box; // its own hit test: the card and its link
            y += piece.height + kElementGap;
            continue;
        }
        _boxes.append({piece.part, box, piece.index, piece.messageId});
        // The box is already in the list at this point, so the widened rectangle has to be written
        // back to the last entry as well as to _textBox.
        if (piece.part == RowHit::Part::text) {
            // The text's box takes the column's width: its code panels stretch across it.
            box.setWidth(inner);
            _boxes.last().rect = box;
            _textBox = box;
        }
        // Kept apart because hitTest and partRect work out the share mark's place from it.
        if (piece.part == RowHit::Part::meta)
            _metaBox = box;
        y += piece.height + kElementGap;
    }
    _placeCodePanels();
    _height = bubbleHeight + kElementBelow;
    if (_row.segmentCount > 1)
        _height = bubbleHeight; // the pieces of a long text meet without a gap
    // Where the cards begin if there are no buttons. With buttons _placeButtons answers the bottom
    // of its lines, and the cards go below those.
    int below = bubbleHeight + ChoicePanel::kCardGap;
    if (!_buttons.isEmpty()) {
        below = _placeButtons(left, bubbleWidth, maxBubble, bubbleHeight);
        _height = below + kElementBelow;
    }
    _choiceBox = QRect();
    if (_choicePanel && _cards) {
        // The cards stand under the bubble on its side, at most as wide as a bubble may be.
        _choiceCap = std::min(widths.maxBubble, width - 2 * kElementSide - avatarRoom);
        const int height = _choicePanel->layout(_choiceCap);
        const int cardsWidth = _choicePanel->size().width();
        // Own cards share the bubble's right edge, the others its left one. The shape stamp stored
        // next is what choiceChanged compares against, so it must be taken after the panel's
        // layout.
        _choiceBox = QRect(own() ? left + bubbleWidth - cardsWidth : left, below, cardsWidth, height);
        _choiceShape = _choicePanel->shapeStamp();
        _height = _choiceBox.bottom() + 1 + kElementBelow;
    }
    // The avatar's bottom meets the bubble's bottom, not the row's, so buttons and cards below do
    // not pull it down.
    if (_facts.avatarShown)
        _avatarBox = QRect(kElementSide, bubbleHeight - kElementAvatar, kElementAvatar, kElementAvatar);
}

// Draws the row at rect, whose top left is the row's origin. A width below zero means the
// placement was dropped, and nothing is drawn until layout() has run.
void MessageElement::paint(QPainter &painter, const QRect &rect, const RowPaint &paint)
{
    if (_row.messages.isEmpty() || _width < 0)
        return;
    const DozPalette &palette = paint.palette ? *paint.palette : DozPalette::current();
    // The row is drawn once into an image per palette and pixel ratio; a scroll step then costs a
    // copy per row on screen.
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // Colours, pixel ratio and size make the key, so a change of theme, screen or width redraws
    // the image by itself. A change of content is not in it: code that alters what the image shows
    // sets _pictureKey to 0, as setPicture and setAlbumIndex do.
    const size_t key = qHashMulti(0, palette.mineBubble, palette.theirBubble, palette.text, palette.mineText,
                                  palette.meta, palette.tealText, palette.teal, palette.chatBack,
                                  int(palette.brightness), ratio, _width, _height);
    if (_picture.isNull() || key != _pictureKey) {
        // The image has device pixels but is painted in logical ones: a row of 300 × 100 at ratio
        // 1.5 gets 450 × 150 pixels, and _paintParts still counts to 300.
        QImage image(QSize(_width, _height) * ratio, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::transparent);
        QPainter inner(&image);
        _paintParts(inner, palette);
        inner.end();
        _picture = std::move(image);
        _pictureKey = key;
    }
    // A row the list shrinks (a vanishing one) shows its top part only.
    const int shown = std::clamp(rect.height(), 0, _height);
    // The source rectangle is in the image's own pixels, hence the ratio. A row 100 high given
    // only 40 at ratio 2 copies the top 80 of 200 pixel rows, unscaled on screen.
    painter.drawImage(QRectF(rect.left(), rect.top(), _width, shown), _picture,
                      QRectF(0, 0, _width * ratio, shown * ratio));
    // The answer cards move on their own (hover, grow, pulse), so they are painted live.
    if (_choicePanel && !_choiceBox.isNull() && _choiceBox.bottom() < shown) {
        // Uses the limit kept by _place, so the panel is measured under the same width as the box
        // it was given. Like the other live parts, the cards are left out when a shrinking row
        // would cut them, because they are not clipped here.
        _choicePanel->layout(_choiceCap);
        _choicePanel->paint(painter, rect.topLeft() + _choiceBox.topLeft(), palette);
    }
    // What other features add follows their own state, so it is painted live too.
    if (_parts.card && !_cardBox.isNull() && _cardBox.bottom() < shown)
        _parts.card->paint(painter, rect.topLeft() + _cardBox.topLeft(), palette);
    if (_parts.footer && !_footerBox.isNull() && _footerBox.bottom() < shown)
        _parts.footer->paint(painter, rect.topLeft() + _footerBox.topLeft(), palette);
    for (int i = 0; i < _voiceIds.size(); ++i)
        if (RowElement *voice = _parts.voices.value(_voiceIds[i]))
            if (const QRect box = partRect(RowHit::Part::voice, i); !box.isNull() && box.bottom() < shown)
                voice->paint(painter, rect.topLeft() + box.topLeft(), palette);
    // The flash lies over the copied image and not in it, so its fading does not cause a redraw of
    // the row. The outline is moved in by one pixel since a pen 2 wide reaches one pixel to both
    // sides of its path.
    if (paint.flashOpacity > 0) {
        const CornerRadii radii = rowCorners(own(), _row.segment == 0, _row.segment == _row.segmentCount - 1);
        QColor outline = QColor::fromRgba(palette.teal);
        outline.setAlphaF(float(paint.flashOpacity));
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(outline, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(radii.path(QRectF(_bubble.translated(rect.topLeft())).adjusted(1, 1, -1, -1)));
        painter.restore();
    }
}

// Draws the part of the row that goes into the kept image, in the row's own coordinates with the
// origin at 0, 0. The bubble comes first, then the avatar, then the boxes on top of it.
void MessageElement::_paintParts(QPainter &painter, const DozPalette &palette)
{
    const bool mine = own();
    const QColor text = QColor::fromRgba(mine ? palette.mineText : palette.text);
    const QColor secondary = QColor::fromRgba(mine ? palette.mineMuted : palette.meta);
    const QColor link = QColor::fromRgba(mine ? palette.mineText : palette.tealText);
    const QColor token = QColor::fromRgba(mine ? palette.mineToken : palette.tealText);
    painter.setRenderHint(QPainter::Antialiasing);

    const bool single = _row.segmentCount == 1;
    const CornerRadii radii = rowCorners(mine, _row.segment == 0, _row.segment == _row.segmentCount - 1);
    const QColor fill = QColor::fromRgba(mine ? palette.mineBubble : palette.theirBubble);
    if (single) {
        painter.fillPath(radii.path(_bubble), fill);
        // Moved in by half a pixel so that the pen of width 1 falls on whole pixels inside the
        // bubble.
        if (palette.isLight() && !mine) {
            painter.setPen(QPen(QColor::fromRgba(palette.theirLine), 1));
            painter.drawPath(radii.path(QRectF(_bubble).adjusted(0.5, 0.5, -0.5, -0.5)));
        }
    } else {
        // A piece of a long text is told whether it is the first or the last, so that the bubbles
        // of neighbouring rows can look like one.
        JoinedBubbleDecoration{fill, radii, _row.segment == 0, _row.segment == _row.segmentCount - 1}.paint(painter,
                                                                                                            _bubble);
    }
    if (!_avatarBox.isEmpty() && _facts.sender) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(rowNameColour(_facts.sender->name, palette.brightness));
        painter.drawEllipse(_avatarBox);
        painter.setPen(QColor(Qt::white));
        painter.setFont(elementFont(13, QFont::DemiBold));
        _label(painter, _avatarBox, Qt::AlignCenter, _facts.sender->name.left(1).toUpper());
    }

    for (const Box &box : _boxes) {
        // Either helper answers true when the box was its own to draw. What is left for the switch
        // is the voice and the text; buttons and other parts not handled there fall through to the
        // default.
        if (_paintMedia(painter, box, palette) || _paintTextSide(painter, box, palette))
            continue;
        switch (box.part) {
        case RowHit::Part::voice: {
            if (_parts.voices.contains(_voiceIds[box.index]))
                break; // its element paints over the box
            const ChatFile &voice = _voices[box.index];
            const QRect circle(box.rect.left(), box.rect.top() + 4, 36, 36);
            painter.setPen(Qt::NoPen);
            painter.setBrush(mine ? QColor(255, 255, 255, 60) : QColor::fromRgba(palette.teal));
            painter.drawEllipse(circle);
            painter.setBrush(mine ? text : QColor::fromRgba(palette.onTeal));
            const QPointF c = QRectF(circle).center();
            // The triangle reaches 4 to the left and 8 to the right of the centre, which puts its
            // centre of gravity on the circle's centre.
            painter.drawPolygon(QPolygonF({c + QPointF(-4, -7), c + QPointF(-4, 7), c + QPointF(8, 0)}));
            // The waveform's bars (flat when it has none), then the length.
            const QList<int> samples = voice.voice ? voice.voice->waveform : QList<int>();
            // The circle and its gap take 44 pixels and the length takes 40; the rest holds bars 2
            // wide at a step of 4. A box of 244 gives 160 / 4 = 40 bars, and a box too narrow for
            // them still gets one.
            const int bars = std::max(1, (box.rect.width() - 44 - 40) / 4);
            painter.setBrush(secondary);
            for (int b = 0; b < bars; ++b) {
                // Spreads the samples evenly over the bars: with 100 samples and 40 bars, bar 10
                // shows sample 25. The product is made in 64 bits so that it cannot overflow an
                // int.
                const int sample = samples.isEmpty() ? 4 : samples[int(qint64(b) * samples.size() / bars)];
                const int h = std::clamp(3 + sample * 20 / 31, 3, 23);
                painter.drawRoundedRect(QRectF(box.rect.left() + 44 + b * 4, box.rect.center().y() - h / 2.0, 2, h), 1,
                                        1);
            }
            painter.setFont(elementFont(11));
            painter.setPen(secondary);
            _label(painter, QRect(box.rect.right() - 36, box.rect.top(), 36, box.rect.height()),
                   Qt::AlignRight | Qt::AlignVCenter, elementDuration(voice.voice ? voice.voice->durationMs : 0));
            break;
        }
        case RowHit::Part::text: {
            if (!_layout)
                break;
            // Colours are set here and not when the text is laid out, so a new palette needs no
            // new layout. The code panels follow and the text comes last, as it has to lie on top
            // of them.
            _colourText(link, token, palette);
            _paintCodePanels(painter, palette);
            QList<QRect> views;
            // The code views are kept in row coordinates, while drawRowText takes them relative to
            // the text's own corner.
            for (const CodeExtent &code : std::as_const(_code))
                views.append(code.view.translated(-box.rect.topLeft()));
            drawRowText(painter, *_layout, box.rect.topLeft(), views, _quiet ? QColor::fromRgba(palette.muted) : text,
                        QColor::fromRgba(palette.codeText));
            break;
        }
        default:
            break;
        }
    }
}

// Takes in a picture's image once there is one. An index outside the row's pictures is ignored,
// which covers an answer for a row that has fewer now. The layout stays as it is; only the kept
// image is drawn again.
void MessageElement::setPicture(int index, const QImage &image)
{
    if (index < 0 || index >= _pictures.size())
        return;
    // The list is brought to the pictures' length on first use, so that images and pictures share
    // their indexes.
    if (_images.size() != _pictures.size())
        _images.resize(_pictures.size());
    _images[index] = image;
    _pictureKey = 0; // drawn again on the next paint
}

// Draws one line of text centred vertically in box and answers its drawn width, rounded up. Of the
// alignment only the horizontal part is read, with left as the default.
int MessageElement::_label(QPainter &painter, const QRect &box, Qt::Alignment align, const QString &text)
{
    // Short texts are shaped once and drawn from their static layout on every later paint.
    const QFont font = painter.font();
    // Size, weight and box width belong to the key because shaping and eliding depend on them. The
    // colour does not, as the pen is applied at drawing time. The separator character keeps a text
    // ending in digits apart from the size that follows.
    const QString key = text + QChar(0x1f) + QString::number(font.pixelSize()) + QLatin1Char(':')
                        + QString::number(font.weight()) + QLatin1Char(':') + QString::number(box.width());
    auto found = _labels.find(key);
    if (found == _labels.end()) {
        QStaticText label(QFontMetrics(font).elidedText(text, Qt::ElideRight, std::max(0, box.width())));
        label.setTextFormat(Qt::PlainText);
        label.setPerformanceHint(QStaticText::AggressiveCaching);
        label.prepare(QTransform(), font);
        found = _labels.insert(key, label);
    }
    const QSizeF size = found->size();
    qreal x = box.left();
    if (align & Qt::AlignRight)
        x = box.right() + 1 - size.width();
    else if (align & Qt::AlignHCenter)
        x = box.left() + (box.width() - size.width()) / 2;
    painter.drawStaticText(QPointF(x, box.top() + (box.height() - size.height()) / 2), *found);
    return int(std::ceil(size.width()));
}

// Finds the part under a point in row coordinates, in order of precedence. Avatar, cards and
// buttons stand outside the bubble, so they are tested before a point outside it is given up; the
// card and footer views come early because they have no entry among the boxes.
RowHit MessageElement::hitTest(QPoint point) const
{
    RowHit hit;
    if (_row.messages.isEmpty())
        return hit;
    if (_avatarBox.contains(point)) {
        hit.part = RowHit::Part::avatar;
        hit.messageId = _row.messages.last().id;
        hit.target = _facts.sender ? _facts.sender->username : QString();
        return hit;
    }
    if (_parts.card && _cardBox.contains(point)) {
        hit.part = RowHit::Part::planCard;
        // Index 1 stands for the card's "open" area and 0 for the rest of it. partRect reads the
        // same two values.
        hit.index = _parts.card->partAt(point - _cardBox.topLeft()) == QLatin1String("open") ? 1 : 0;
        hit.messageId = _row.messages.last().id;
        return hit;
    }
    if (_parts.footer && _footerBox.contains(point)) {
        hit.part = RowHit::Part::footer;
        hit.messageId = _row.messages.last().id;
        return hit;
    }
    if (_choicePanel && _choiceBox.contains(point)) {
        const ChoicePanel::Hit on = _choicePanel->hitTest(point - _choiceBox.topLeft());
        // Between two cards the part is none, and the search still ends here, with the last
        // message's id filled in.
        hit.part = on.part == ChoicePanel::Hit::Part::card   ? RowHit::Part::choice
                   : on.part == ChoicePanel::Hit::Part::info ? RowHit::Part::choiceInfo
                                                             : RowHit::Part::none;
        hit.index = on.index;
        hit.messageId = _row.messages.last().id;
        return hit;
    }
    for (const Box &box : _boxes) {
        if (box.part == RowHit::Part::button && box.rect.contains(point)) {
            hit.part = RowHit::Part::button;
            hit.messageId = box.messageId;
            hit.index = box.index;
            hit.target = _buttonAt(box.index).text;
            return hit;
        }
    }
    if (!_bubble.contains(point))
        return hit;
    // Inside the bubble this is the answer unless something more exact is found below, so padding
    // and gaps count as the bubble of the first message.
    hit.part = RowHit::Part::bubble;
    hit.messageId = _row.messages.first().id;
    // The copy marks lie within the text's box, and would be reported as text if the boxes were
    // searched first. The target is the block's code itself.
    for (int block = 0; block < _code.size(); ++block) {
        if (rowCodeCopyRect(_code[block].panel, codeCopied(block)).contains(point)) {
            hit.part = RowHit::Part::codeCopy;
            hit.index = block;
            hit.target = _rich.marks[_code[block].mark].code;
            return hit;
        }
    }
    // The mark is a part of the meta line, so it too has to come before the boxes.
    if (const QRect mark = rowMetaLinkRect(_metaBox, _meta); mark.contains(point)) {
        hit.part = RowHit::Part::shareMark;
        return hit;
    }
    for (const Box &box : _boxes) {
        if (!box.rect.contains(point))
            continue;
        hit.part = box.part;
        hit.index = box.index;
        if (box.messageId != 0)
            hit.messageId = box.messageId;
        if (box.part == RowHit::Part::text && _layout) {
            const QPointF local = point - box.rect.topLeft();
            // The line is found by height first. A point beside the line's written width ends the
            // search and stays plain text, so the empty space after a link does not open it.
            for (int i = 0; i < _layout->lineCount() && i < _lines.size(); ++i) {
                if (local.y() < _lines[i].top || local.y() >= _lines[i].bottom)
                    continue;
                const QTextLine line = _layout->lineAt(i);
                if (local.x() < line.x() || local.x() > line.x() + line.naturalTextWidth())
                    break;
                // CursorOnCharacter answers the character under the point; the nearest gap between
                // characters would let the right half of a span's last letter miss it.
                const int at = line.xToCursor(local.x(), QTextLine::CursorOnCharacter);
                // Spans are numbered per kind: in link, mention, link the last one is link 1.
                // partRect counts the same way, so the index of a hit leads back to the span's
                // rectangle.
                QHash<RichSpan::Kind, int> seen;
                for (const RichSpan &span : std::as_const(_rich.spans)) {
                    const int index = seen[span.kind]++;
                    if (at >= span.start && at < span.start + span.length) {
                        hit.part = span.kind == RichSpan::Kind::link      ? RowHit::Part::link
                                   : span.kind == RichSpan::Kind::mention ? RowHit::Part::mention
                                                                          : RowHit::Part::command;
                        hit.index = index;
                        hit.target = span.target;
                    }
                }
                break;
            }
        }
        if (box.part == RowHit::Part::file)
            hit.target = _files[box.index].name;
        if (box.part == RowHit::Part::video)
            hit.target = _videos[box.index].name;
        break;
    }
    // Runs after the boxes because it only refines a picture or link album hit: the thumbnail
    // under the point, or else the picture on show, gives the index.
    _albumHit(hit, point);
    return hit;
}

// Button indexes run on across the lines. With lines of two and three buttons, index 3 loses 2 at
// the first line and picks the second button of the next. An index past the end gives an empty
// button.
ChatButton MessageElement::_buttonAt(int index) const
{
    for (const QList<ChatButton> &line : _buttons) {
        if (index < line.size())
            return line[index];
        index -= int(line.size());
    }
    return {};
}

// The counterpart of hitTest: where the index-th part of a kind stands, in row coordinates. Parts
// kept outside the boxes are answered first, and an empty rectangle means the row does not show
// the part.
QRect MessageElement::partRect(RowHit::Part part, int index) const
{
    if (part == RowHit::Part::bubble)
        return _bubble;
    if (part == RowHit::Part::avatar)
        return _avatarBox;
    if (part == RowHit::Part::shareMark)
        return rowMetaLinkRect(_metaBox, _meta);
    if (part == RowHit::Part::planCard)
        return !_parts.card || _cardBox.isNull() ? QRect()
               : index == 1 ? _parts.card->rectOf(QStringLiteral("open")).translated(_cardBox.topLeft())
                            : _cardBox;
    if (part == RowHit::Part::footer)
        return _footerBox;
    if (part == RowHit::Part::codeCopy)
        return index >= 0 && index < _code.size() ? rowCodeCopyRect(_code[index].panel, codeCopied(index)) : QRect();
    if (part == RowHit::Part::link || part == RowHit::Part::mention || part == RowHit::Part::command) {
        // The index-th span of that kind, on the line where it starts.
        const RichSpan::Kind kind = part == RowHit::Part::link      ? RichSpan::Kind::link
                                    : part == RowHit::Part::mention ? RichSpan::Kind::mention
                                                                    : RichSpan::Kind::command;
        int seen = 0;
        for (const RichSpan &span : std::as_const(_rich.spans)) {
            // The counter sits last in the condition on purpose: it moves on only for spans of the
            // wanted kind, and a span is passed over until the counter equals the index.
            if (span.kind != kind || !_layout || seen++ != index)
                continue;
            const QTextLine line = _layout->lineForTextPosition(span.start);
            const qreal x = line.cursorToX(span.start);
            // Cut at the end of the line, so a link that wraps answers only its first stretch. The
            // width is at least one pixel, which keeps the rectangle from being empty.
            const qreal end = line.cursorToX(std::min(span.start + span.length, line.textStart() + line.textLength()));
            return QRectF(_textBox.left() + x, _textBox.top() + line.y(), std::max<qreal>(1, end - x), line.height())
                .toAlignedRect();
        }
        return {};
    }
    // A box with index -1 is the single one of its kind and matches whatever index is asked for.
    for (const Box &box : _boxes)
        if (box.part == part && (box.index == index || box.index < 0))
            return box.rect;
    return {};
}

// Describes the row in plain lines, in a fixed order from the side down to the buttons, from the
// same derived values that paint() draws. An empty row gives an empty string.
QString MessageElement::look() const
{
    QStringList lines;
    if (_row.messages.isEmpty())
        return {};
    lines.append(own() ? QStringLiteral("own") : QStringLiteral("theirs"));
    if (_row.segmentCount > 1)
        lines.append(QStringLiteral("segment %1/%2").arg(_row.segment + 1).arg(_row.segmentCount));
    if (!_avatarBox.isEmpty())
        lines.append(QStringLiteral("avatar"));
    if (!_senderName.isEmpty())
        lines.append(QStringLiteral("sender ") + _senderName);
    if (!_forward.isEmpty())
        lines.append(QStringLiteral("forward ") + _forward);
    if (_quoted)
        lines.append(QStringLiteral("quote %1: %2%3")
                         .arg(_quote.name, _quote.text, _quote.thumb ? QStringLiteral(" thumb") : QString()));
    if (_savedFrom)
        lines.append(QStringLiteral("saved-from ") + savedFromText(*_savedFrom));
    if (!_via.isEmpty())
        lines.append(QStringLiteral("via ") + _via);
    _lookMedia(lines, false);
    for (int i = 0; i < _voices.size(); ++i) {
        const ChatFile &voice = _voices[i];
        const RowElement *element = _parts.voices.value(_voiceIds[i]);
        lines.append(element ? element->look()
                             : QStringLiteral("voice ") + elementDuration(voice.voice ? voice.voice->durationMs : 0));
    }
    _lookMedia(lines, true);
    if (!_text.isEmpty()) {
        // The count is 0 before the first layout, and also while a plan card stands in place of
        // the text.
        QString line = (_quiet ? QStringLiteral("quiet text %1 lines") : QStringLiteral("text %1 lines"))
                           .arg(_layout ? _layout->lineCount() : 0);
        const auto count = [this](RichMark::Kind kind) {
            return std::count_if(_rich.marks.cbegin(), _rich.marks.cend(),
                                 [kind](const RichMark &m) { return m.kind == kind; });
        };
        if (const auto blocks = count(RichMark::Kind::block); blocks > 0)
            line += QStringLiteral(" code %1").arg(blocks);
        if (const auto headings = count(RichMark::Kind::heading); headings > 0)
            line += QStringLiteral(" headings %1").arg(headings);
        for (const auto &[part, kind] : {std::pair(RowHit::Part::link, RichSpan::Kind::link),
                                         std::pair(RowHit::Part::mention, RichSpan::Kind::mention),
                                         std::pair(RowHit::Part::command, RichSpan::Kind::command)}) {
            // A lambda cannot capture a structured binding before C++20, so the kind is copied
            // into a plain variable first.
            const RichSpan::Kind of = kind;
            const auto spans = std::count_if(_rich.spans.cbegin(), _rich.spans.cend(),
                                             [of](const RichSpan &s) { return s.kind == of; });
            if (spans > 0)
                line += QStringLiteral(" %1s %2").arg(partName(part)).arg(spans);
        }
        if (!_lit.isEmpty())
            line += QStringLiteral(" lit %1").arg(_lit.size());
        lines.append(line);
    }
    if (!linkPictures().isEmpty())
        lines.append(QStringLiteral("link album %1/%2").arg(_linkAlbumIndex + 1).arg(linkPictures().size()));
    if (_parts.card && !_cardBox.isNull())
        lines.append(QStringLiteral("card ") + _parts.card->look());
    if (_parts.footer && !_footerBox.isNull())
        lines.append(QStringLiteral("footer ") + _parts.footer->look());
    if (!_metaBox.isEmpty())
        lines.append(QStringLiteral("meta ") + rowMetaLook(_meta));
    if (!_problem.isEmpty())
        lines.append(QStringLiteral("failed %1 | Gửi lại | Xoá").arg(_problem));
    for (const QList<ChatButton> &line : _buttons) {
        QStringList texts;
        // The option already picked is set in brackets, as in "Yes | [No]". It is recognised by
        // its callback data, not by its text.
        for (const ChatButton &button : line)
            texts.append(_facts.picked && button.callbackData == _facts.picked ? QStringLiteral("[%1]").arg(button.text)
                                                                               : button.text);
        if (!texts.isEmpty())
            lines.append(QStringLiteral("buttons ") + texts.join(QStringLiteral(" | ")));
    }
    return lines.join(QLatin1Char('\n'));
}

// ---- The row painter of painted rows ------------------------------------------------------------

} // namespace doz
