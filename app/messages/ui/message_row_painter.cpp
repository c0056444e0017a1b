/*
 * Paints the message list's rows in the plain form: for each message a sender line, the wrapped
 * text and the time, stacked from the top down. Measuring and painting are separate calls, so
 * heightOf and paint add up the same steps from the same fonts, paddings and gaps, and both take
 * wrapped text heights from one cache in the painter. The typing row and the list's top item
 * follow the same pairing of a height method with a paint method. The closing part gives
 * RowActions its defaults, which decline every offer and do nothing.
 */
#include "messages/ui/message_row_painter.h"

#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "messages/ui/bubble_look.h"
#include "widgets/bubble_icons.h"
#include "widgets/open_link.h"
#include "messages/ui/marks.h"
#include "messages/ui/message_row_actions.h"
#include "messages/ui/message_row_element.h"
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

namespace {

// Both constants count in heightOf and in paint, so a change here keeps the two in step. The
// padding applies above and below the whole row, the gap between the lines of one message.
constexpr int kPlainRowPadY = 4;
constexpr int kPlainRowGap = 2;

// On reaching this many heights the cache is emptied whole, which bounds its memory at the cost of
// measuring the visible texts again.
constexpr qsizetype kMostTextHeights = 4096;

// _textHeight measures with this font and paint draws with it. A different font in either place
// would cut wrapped lines off or leave empty room.
QFont textFont()
{
    QFont font;
    font.setPixelSize(14);
    return font;
}

QFont smallFont()
{
    QFont font;
    font.setPixelSize(11);
    return font;
}

QFont captionFont()
{
    QFont font;
    font.setPixelSize(12);
    return font;
}

// An empty result means no sender line at all: heightOf and paint both test for it. Only a bot
// message without a name gives that, as an unnamed message of the other side falls back to a fixed
// word.
QString senderOf(const ChatMessage &message)
{
    if (message.from && !message.from->name.isEmpty())
        return message.from->name;
    return message.fromBot ? QString() : doz::tr("Bạn");
}

QString timeOf(const ChatMessage &message)
{
    return message.date.toLocalTime().toString(QStringLiteral("HH:mm"));
}

} // namespace

// Row id 42 with segment 0 gives "group:42:0". The segments of one long text share the row id and
// differ in the last number alone.
QString MessageRow::key() const
{
    // Asked for every row of every frame: one allocation rather than two passes of arg().
    return QLatin1String("group:") + QString::number(rowId()) + QLatin1Char(':') + QString::number(segment);
}

// The parameter hides the row's own id field, so only the ids of the messages are searched. An
// empty row holds nothing.
bool MessageRow::holds(qint64 id) const
{
    return std::any_of(messages.cbegin(), messages.cend(), [id](const ChatMessage &m) { return m.id == id; });
}

MessageRowPainter::~MessageRowPainter() = default;

MessageRowPainter::RowLookups::~RowLookups() = default;

// Gives the wrapped height of the text at this width, from the cache when it was measured before.
// The result depends on the font too, which is left out of the key because textFont() is the one
// font used.
int MessageRowPainter::_textHeight(const QString &text, int width) const
{
    const size_t key = qHashMulti(0, text, width);
    if (const auto found = _textHeights.constFind(key); found != _textHeights.cend())
        return *found;
    if (_textHeights.size() >= kMostTextHeights)
        _textHeights.clear();
    const QFontMetrics metrics(textFont());
    // The width is raised to at least 1 for very narrow lists, and the tall rectangle leaves the
    // wrapping free to grow downwards. Taking at least the font's height gives an empty text one
    // line.
    const int height = std::max(
        metrics.boundingRect(QRect(0, 0, std::max(1, width), 100000), Qt::TextWordWrap, text).height(),
        metrics.height());
    _textHeights.insert(key, height);
    return height;
}

QList<MessageRow> MessageRowPainter::rowsOf(const QList<ChatMessage> &window) const
{
    return _rows(_group(window));
}

QString MessageRowPainter::measureStamp(const MessageRow &row) const
{
    // Each message is hashed on top of the result so far, so the order of the messages counts as
    // well as their content. The date and the pending state stay out: they change the words of the
    // time line but not its height.
    size_t stamp = 0;
    for (const ChatMessage &message : row.messages) {
        // A segment row measures its own piece: hashing the whole text for each of a long
        // message's rows would cost its length once per row.
        if (row.segmentCount > 1) {
            const RowPiece content = rowPiece(message, row.segment, row.segmentCount, message.text);
            // The size of the whole text goes in beside the piece, so a change of length elsewhere
            // in the message also gives this segment a new stamp.
            stamp = qHashMulti(stamp, content.piece, content.join, message.text.size(), message.edited, message.fromBot,
                               senderOf(message));
        } else {
            stamp = qHashMulti(stamp, message.text, message.edited, message.fromBot, senderOf(message));
        }
    }
    return QString::number(stamp, 16);
}

// Mirrors the steps of y in paint. With a small font 14 px high and a text of 17 px, a message
// with a sender takes 8 + (14 + 2) + 17 + (2 + 14) = 57 px.
int MessageRowPainter::heightOf(const MessageRow &row, int width) const
{
    const QFontMetrics small(smallFont());
    int height = kPlainRowPadY * 2;
    for (const ChatMessage &message : row.messages) {
        if (!senderOf(message).isEmpty())
            height += small.height() + kPlainRowGap;
        // The 16 is the 8 px that paint takes off on either side. With another number the text
        // would wrap differently here than when drawn.
        height += _textHeight(message.text, width - 16);
        height += kPlainRowGap + small.height();
    }
    return height;
}

// Walks y down the row just as heightOf adds it up; a line added to one needs the same step in the
// other. Bot messages align left, the others right.
void MessageRowPainter::paint(QPainter &painter, const QRect &rect, const MessageRow &row, const RowPaint &paint) const
{
    // A caller may leave the palette null, and the current one is used then.
    const DozPalette &palette = paint.palette ? *paint.palette : DozPalette::current();
    painter.setRenderHint(QPainter::Antialiasing);
    const QFontMetrics small(smallFont());
    const QRect inner = rect.adjusted(8, kPlainRowPadY, -8, -kPlainRowPadY);
    int y = inner.top();
    for (const ChatMessage &message : row.messages) {
        const QString sender = senderOf(message);
        if (!sender.isEmpty()) {
            painter.setFont(smallFont());
            painter.setPen(QColor::fromRgba(palette.muted));
            painter.drawText(QRect(inner.left(), y, inner.width(), small.height()),
                             message.fromBot ? Qt::AlignLeft : Qt::AlignRight, sender);
            y += small.height() + kPlainRowGap;
        }
        const int height = _textHeight(message.text, inner.width());
        painter.setFont(textFont());
        painter.setPen(QColor::fromRgba(palette.text));
        painter.drawText(QRect(inner.left(), y, inner.width(), height),
                         Qt::TextWordWrap | (message.fromBot ? Qt::AlignLeft : Qt::AlignRight), message.text);
        y += height + kPlainRowGap;
        painter.setFont(smallFont());
        painter.setPen(QColor::fromRgba(palette.meta));
        // A pending message shows an ellipsis in the place of its time, so the row keeps its
        // height when the time takes over.
        painter.drawText(QRect(inner.left(), y, inner.width(), small.height()),
                         message.fromBot ? Qt::AlignLeft : Qt::AlignRight,
                         message.pending ? QStringLiteral("…") : timeOf(message));
        y += small.height();
    }
    if (paint.flashOpacity > 0) {
        // The flash outline: 2 px in the accent at the flash's opacity.
        QColor outline = QColor::fromRgba(palette.teal);
        // The opacity is clamped because a colour's alpha takes only 0 to 1.
        outline.setAlphaF(float(std::clamp(paint.flashOpacity, 0.0, 1.0)));
        painter.setPen(QPen(outline, 2));
        painter.setBrush(Qt::NoBrush);
        // A 2 px pen reaches 1 px to each side of its path, so moving the path in by 1 px keeps
        // the outline within the row.
        painter.drawRoundedRect(QRectF(rect).adjusted(1, 1, -1, -1), 10, 10);
    }
}

// A fixed height: paintTyping centres its dots vertically in whatever rectangle it gets, so this
// number can change alone.
int MessageRowPainter::typingHeight() const
{
    return 28;
}

void MessageRowPainter::paintTyping(QPainter &painter, const QRect &rect, const RowPaint &paint) const
{
    const DozPalette &palette = paint.palette ? *paint.palette : DozPalette::current();
    painter.setFont(textFont());
    painter.setPen(QColor::fromRgba(palette.muted));
    painter.drawText(rect.adjusted(8, 0, -8, 0), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("• • •"));
}

int MessageRowPainter::topHeight(TopItem item) const
{
    // 12 px above and below a 20 px spinner or a 12 px caption.
    if (item == TopItem::none)
        return 0;
    if (item == TopItem::loading)
        return 12 + 20 + 12;
    // The offline and start captions are one line each and share this height: a caption font 15 px
    // high gives 12 + 15 + 12 = 39 px.
    return 12 + QFontMetrics(captionFont()).height() + 12;
}

void MessageRowPainter::paintTop(QPainter &painter, const QRect &rect, TopItem item, const RowPaint &paint) const
{
    const DozPalette &palette = paint.palette ? *paint.palette : DozPalette::current();
    painter.setPen(QColor::fromRgba(palette.muted));
    QString text;
    switch (item) {
    case TopItem::none:
        return;
    case TopItem::loading: {
        // A 20 x 20 ring of stroke 2 with a turning gap.
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor::fromRgba(palette.muted), 2, Qt::SolidLine, Qt::RoundCap));
        // The path is 18 px wide and the stroke adds 1 px on each side, which makes the 20 px
        // ring. Its outer edge begins 12 px below the top, as topHeight reckons.
        const QRectF ring(rect.center().x() - 9, rect.top() + 13, 18, 18);
        // One turn takes a second: 250 ms into it the angle is 90 degrees. The angle comes from
        // the clock with no state kept, so the ring moves only as often as the item is repainted.
        const int turn = int((Clock::current().nowMs() % 1000) * 360 / 1000);
        // drawArc counts in sixteenths of a degree and runs counterclockwise, so the negative
        // start turns the ring clockwise. The arc covers 270 degrees and leaves a gap of 90.
        painter.drawArc(ring, -turn * 16, 270 * 16);
        return;
    }
    case TopItem::offline:
        text = doz::tr("Cần kết nối mạng để xem tin cũ hơn");
        break;
    case TopItem::start:
        text = doz::tr("Đầu cuộc trò chuyện");
        break;
    }
    painter.setFont(captionFont());
    painter.drawText(rect, Qt::AlignCenter, text);
}

// ---- RowActions ----
RowActions::~RowActions() = default;
// From here on the defaults answer false or nothing and the commands have empty bodies, so an
// implementation overrides just the actions it provides.
bool RowActions::offers(Action) const
{
    return false;
}
void RowActions::reply(const ChatMessage &) {}
void RowActions::callBack(const ChatMessage &) {}
void RowActions::edit(const ChatMessage &) {}
void RowActions::jumpTo(qint64) {}
void RowActions::select(const QList<qint64> &, qint64, int) {}
void RowActions::remove(const QList<ChatMessage> &) {}
QCoro::Task<> RowActions::save(QList<ChatMessage>)
{
    // The co_return makes this a coroutine, so callers can await the default like a real save; it
    // finishes with nothing done.
    co_return;
}
std::optional<RowActions::SelectionLook> RowActions::selectionLook(qint64, const QList<qint64> &) const
{
    return std::nullopt;
}
QString RowActions::selectionStamp() const
{
    // An empty stamp stands for no selection going on: the row parts take pointer presses only
    // while it is empty.
    return {};
}
bool RowActions::tapWhileSelecting(qint64, int, const QList<qint64> &, bool)
{
    return false;
}
void RowActions::mention(const QString &) {}
std::optional<QString> RowActions::commandFor(const ChatMessage &, const QString &, const std::optional<QString> &)
{
    return std::nullopt;
}
void RowActions::send(const QString &) {}
std::optional<FindHighlight> RowActions::lightFor(const QList<ChatMessage> &) const
{
    return std::nullopt;
}
std::optional<QString> RowActions::picked(qint64) const
{
    return std::nullopt;
}
void RowActions::choose(const ChatMessage &, const ChatButton &) {}
void RowActions::openJob(const WorkJob &, std::optional<QPoint>) {}
void RowActions::openSource(const SavedFrom &) {}
bool RowActions::canPin() const
{
    return false;
}
std::optional<PinEntry> RowActions::pinnedIn(const QList<ChatMessage> &) const
{
    return std::nullopt;
}
void RowActions::pin(const ChatMessage &) {}
void RowActions::unpin(qint64) {}
bool RowActions::rememberApplies() const
{
    return false;
}
void RowActions::remember(const ChatMessage &, bool) {}
bool RowActions::opensPlan() const
{
    return false;
}
void RowActions::openPlan() {}

} // namespace doz
