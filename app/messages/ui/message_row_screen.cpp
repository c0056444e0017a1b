// What the chat screen's painted rows show around their elements: a start row's mark, the
// writer's avatar, the "needs update" hint, the selection column and wash, the shrinking parts of
// messages that vanish from a row that stays, and the typing row (the one widget a row hosts,
// made while the row is shown).

#include "messages/ui/message_row_elements.h"

#include "appearance/doz_palette.h"
#include "appearance/start_colors.h"
#include "appearance/wallpapers.h"
#include "avatars/ui/avatar_paint.h"
#include "base/first_message_trace.h"
#include "messages/ui/marks.h"
#include "messages/ui/message_row_element.h"
#include "l10n/l10n.h"
#include "models/chat_summary.h"
#include "state/chats_state.h"
#include "state/prefs_state.h"
#include "state/state.h"
#include "state/typing_state.h"

#include <QFont>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLayout>
#include <QPaintDevice>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

constexpr int kRowAvatar = 32;

// The one font for the hint, used both to measure its height and to draw it, so the room kept in a
// row and the text drawn there agree.
QFont rowHintFont()
{
    QFont font;
    font.setPixelSize(11);
    return font;
}

// _rowHeight adds this and _paintRow reserves it. Both have to use the same value, or the hint is
// left out because it does not fit.
int rowHintHeight()
{
    return QFontMetrics(rowHintFont()).height();
}

// The start mark's inputs for a row: the chat's other side and the row's command.
StartedMark::Inputs startInputs(const AppState &state, qint64 chatId, const MessageRow &row)
{
    StartedMark::Inputs inputs;
    const auto &bots = state.chatsState().bots();
    if (const auto partner = bots.constFind(chatId); partner != bots.cend())
        inputs.partner = *partner;
    // Needs a row with at least one message. _rowHeight and _paintRow turn empty rows away before
    // they get to the start mark.
    inputs.message = row.messages.first();
    // On a light wallpaper where the dark ink stands out better the mark takes the dark set too.
    if (wallStart(state.preferences().activeWallpaper()))
        inputs.colors = StartColors::dark();
    return inputs;
}

} // namespace

// Takes the facts that depend on the whole list of rows once, so the per-row methods can read them
// cheaply: whether the other person needs an update, and the id of the newest own message. It has
// to run again after the rows or the bot data change, or showsHint answers for the old state.
void ElementRowPainter::_noteRows()
{
    const auto &bots = _state.chatsState().bots();
    const auto bot = bots.constFind(_chatId);
    _needsUpdate = bot != bots.cend() && bot->person && bot->person->needsUpdate;
    _lastOwnId = 0;
    // Walks from the newest row and message backwards. The inner break leaves only one loop, so
    // the outer condition on _lastOwnId ends the search as well. Pending messages are passed over,
    // and 0 means that no sent message of one's own was found.
    for (auto it = _rows.crbegin(); it != _rows.crend() && _lastOwnId == 0; ++it)
        for (auto m = it->messages.crbegin(); m != it->messages.crend(); ++m)
            if (!m->fromBot && !m->pending) {
                _lastOwnId = m->id;
                break;
            }
    // The typing bubble is made on demand, so it gets fresh inputs only if it already exists. One
    // made later reads them itself.
    if (_typing)
        _typing->setInputs(_typingInputs());
}

// Decides what a row shows besides its element, in a fixed order: nothing for an empty row, then
// the start mark, then a line row, and only then hint, selection and vanishing parts. Measuring
// and painting both start here, so they take the same branch for the same row.
ElementRowPainter::Around ElementRowPainter::_aroundOf(const MessageRow &row) const
{
    Around around;
    if (row.messages.isEmpty())
        return around;
    around.start = _lookups && _lookups->isStart(row);
    if (around.start)
        return around;
    around.line = lineOf(row);
    if (around.line)
        return around;
    around.hint = showsHint(row);
    around.selection = selectionOf(row);
    around.inset = around.selection ? kSelectionColumn : 0;
    // Only rows of several messages have vanishing parts of their own. A row with a single message
    // is shrunk by the list as a whole and fades in _paintRow.
    if (_lookups && row.messages.size() > 1)
        for (const ChatMessage &m : row.messages)
            if (const std::optional<double> factor = _lookups->vanishingOf(m.id))
                around.vanishing.append({m.id, *factor});
    return around;
}

// Gives nothing unless the screen offers selection for rows, and nothing for empty rows and start
// marks. The look is asked for by the first message's id together with the row's unit of ids,
// which is empty when there are no lookups.
std::optional<RowActions::SelectionLook> ElementRowPainter::selectionOf(const MessageRow &row) const
{
    if (!_actions || !_actions->offers(RowActions::Action::selectionRow) || row.messages.isEmpty()
        || (_lookups && _lookups->isStart(row)))
        return std::nullopt;
    return _actions->selectionLook(row.messages.first().id, _lookups ? _lookups->unitOf(row) : QList<qint64>());
}

// Only the row that holds the newest sent message of one's own carries the hint, so it shows once
// in the chat. The test against 0 keeps it away when there is no such message.
bool ElementRowPainter::showsHint(const MessageRow &row) const
{
    return _needsUpdate && _lastOwnId != 0 && row.holds(_lastOwnId);
}

// Gives the row without its vanishing messages, for the element that stays. With nothing vanishing
// it returns the row as it is.
MessageRow ElementRowPainter::_staying(const MessageRow &row, const Around &around)
{
    if (around.vanishing.isEmpty())
        return row;
    MessageRow staying = row;
    // The copy gets the full row's id explicitly. _paintRow later looks the element up under the
    // full row's key, so removing messages must not change the row's identity.
    staying.id = row.rowId();
    staying.messages.clear();
    for (const ChatMessage &m : row.messages)
        if (std::none_of(around.vanishing.cbegin(), around.vanishing.cend(),
                         [&m](const auto &part) { return part.first == m.id; }))
            staying.messages.append(m);
    return staying;
}

// Makes an element for one vanishing message and keeps it under the row's key and the message's
// id, so the frames of the shrinking reuse it. The id has to be one of the row's own messages;
// _aroundOf takes its ids from there.
MessageElement &ElementRowPainter::_vanishingElement(const MessageRow &row, qint64 id) const
{
    const std::pair<QString, qint64> key(row.key(), id);
    auto found = _vanishingParts.find(key);
    if (found == _vanishingParts.end()) {
        MessageRow part = row;
        part.id = row.rowId();
        part.messages.clear();
        for (const ChatMessage &m : row.messages)
            if (m.id == id)
                part.messages.append(m);
        found = _vanishingParts.insert(key, std::make_shared<MessageElement>(part, factsOf(row)));
    }
    return *found.value();
}

// Only looks up: it returns null for a message that has no vanishing element yet and does not make
// one.
const MessageElement *ElementRowPainter::vanishingElementOf(const QString &rowKey, qint64 id) const
{
    const auto found = _vanishingParts.constFind({rowKey, id});
    return found == _vanishingParts.cend() ? nullptr : found.value().get();
}

// Measures with a mark made for the question and dropped again, fed with the same inputs that
// _paintStart uses. The height is at least 1, so the row never becomes empty.
int ElementRowPainter::_startHeight(const MessageRow &row, int width) const
{
    StartedMark mark(startInputs(_state, _chatId, row));
    return std::max(1, mark.heightForWidth(width));
}

void ElementRowPainter::_paintStart(QPainter &painter, const QRect &rect, const MessageRow &row,
                                    const RowPaint &paint) const
{
    // The start mark is drawn from a mark made for the drawing and dropped at once: the row keeps
    // the picture, not a widget.
    const StartedMark::Inputs inputs = startInputs(_state, _chatId, row);
    const DozPalette &palette = paint.palette ? *paint.palette : DozPalette::current();
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const ChatMessage &first = row.messages.first();
    // The hash covers what the picture is made again for: size, pixel ratio, palette colours and
    // brightness, the dark set, the pending state and date, and the partner's name and avatar.
    // Anything new that changes the mark's look has to be added here, or the old picture stays.
    const size_t key = qHashMulti(0, rect.width(), rect.height(), ratio, palette.text, palette.chatBack,
                                  int(palette.brightness), inputs.colors.has_value(), first.pending,
                                  first.date.toMSecsSinceEpoch(), inputs.partner ? inputs.partner->name() : QString(),
                                  inputs.partner ? inputs.partner->avatar : QString());
    auto found = _starts.find(row.key());
    // One picture is kept per row key. When the hash differs, the insert below replaces the old
    // picture, so a resize does not pile up images.
    if (found == _starts.end() || found->first != key) {
        StartedMark mark(inputs);
        mark.resize(rect.size());
        // The mark is never shown, so its layout is activated by hand to place the children at the
        // new size before they are rendered.
        if (mark.layout())
            mark.layout()->activate();
        // The image has device pixels and carries the ratio: a mark of 100 x 40 at ratio 2 becomes
        // 200 x 80 pixels and is still drawn as 100 x 40.
        QImage image(rect.size() * ratio, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::transparent);
        // Drawing the children without the window background leaves the transparent fill in place,
        // so what lies behind the row shows through.
        mark.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        found = _starts.insert(row.key(), {key, std::move(image)});
    }
    painter.drawImage(rect.topLeft(), found->second);
}

// Adds up the same parts in the same way as _paintRow: the staying element, each vanishing part at
// its factor, then the hint. A change to one of the two methods needs the same change in the
// other, or rows overlap or fade by mistake.
int ElementRowPainter::_rowHeight(const MessageRow &row, int width) const
{
    if (row.messages.isEmpty())
        return MessageRowPainter::heightOf(row, width);
    const Around around = _aroundOf(row);
    if (around.start)
        return _startHeight(row, width);
    if (around.line)
        return std::max(1, around.line->layout(width).height());
    const int inner = std::max(1, width - around.inset);
    int height = _element(_staying(row, around)).layout(inner);
    // Each part is rounded by itself: a message of 61 px at factor 0.5 adds lround(30.5) = 31 px.
    for (const auto &[id, factor] : around.vanishing)
        height += int(std::lround(_vanishingElement(row, id).layout(inner) * factor));
    if (around.hint)
        height += rowHintHeight();
    return std::max(1, height);
}

// Paints a row in layers: selection wash and mark, the staying element, the writer's avatar, the
// vanishing parts below it and the hint last. Start marks and line rows are drawn by their own
// methods and end here early.
void ElementRowPainter::_paintRow(QPainter &painter, const QRect &rect, const MessageRow &row,
                                  const RowPaint &paint) const
{
    if (row.messages.isEmpty())
        return;
    const Around around = _aroundOf(row);
    if (around.start) {
        _paintStart(painter, rect, row, paint);
        return;
    }
    if (around.line) {
        _paintLine(painter, rect, *around.line, row.key(), paint);
        return;
    }
    const DozPalette &palette = paint.palette ? *paint.palette : DozPalette::current();
    if (around.selection)
        _paintSelection(painter, rect, *around.selection, palette);
    if (around.selection && _media->albumOverKey() == row.key())
        _media->hover(nullptr, QString(), {}, {}); // a tap selects the row now, the album pages no more
    const QRect body = rect.adjusted(around.inset, 0, 0, 0);
    MessageElement &element = _element(_staying(row, around));
    _media->painting(element, row.key(), body);
    element.layout(body.width());
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // Pictures, link previews and staged files are asked for only when there is a viewport, since
    // that is what gets repainted when they arrive.
    if (_viewport) {
        _load(element, row.key(), ratio);
        _loadQuoteThumb(element, row.key(), ratio);
        _media->loadLinks(_elements.value(row.key()), row.key(), ratio);
        _media->loadStaged(_elements.value(row.key()), row.key(), ratio);
    }
    // A row the list shrinks away (all its messages vanish) fades as it goes.
    const int natural = _rowHeight(row, rect.width());
    painter.save();
    // A row given less than its natural height fades in proportion: 30 px of 120 gives an opacity
    // of 0.25. The surrounding save and restore keep this from reaching the next row.
    if (rect.height() < natural)
        painter.setOpacity(painter.opacity() * std::clamp(double(rect.height()) / natural, 0.0, 1.0));
    const int top = body.top();
    const QRect shown(body.left(), top, body.width(), std::min(body.height(), element.height()));
    element.paint(painter, shown, paint);
    // Only painting into the viewport itself records where the row stands and places its widgets.
    // A painting into another device, such as an image, must not move them.
    if (_selector && _viewport && painter.device() == _viewport.data()) {
        // In the viewport's own coordinates: the device transform would add where the backing store
        // puts the viewport in the window, and the row's widgets would land that far off.
        const QRect box = painter.combinedTransform().mapRect(shown);
        _paintedAt.insert(row.key(), box);
        _selector->painted(row.key(), box, element.partRect(RowHit::Part::text));
        _placedParts(element, box, around.selection.has_value());
    }
    const QRect avatar = element.partRect(RowHit::Part::avatar);
    const ElementFacts &facts = element.facts();
    // The avatar is drawn only while its bottom edge lies inside the row's rectangle, so a
    // shrinking row does not paint it over its neighbour.
    if (!avatar.isEmpty() && facts.sender && avatar.bottom() + top < rect.bottom()) {
        // The writer's picture over the letter tile the element draws, once it has loaded.
        AvatarSpec spec;
        spec.id = facts.sender->id;
        spec.name = facts.sender->name;
        spec.key = facts.sender->avatar;
        paintAvatar(painter, QRectF(avatar.translated(body.topLeft())), spec);
    }
    if (FirstMessageTrace *trace = firstMessageTrace(); trace && !rect.isEmpty())
        trace->painted(); // the start-up trace ends with the first painted message row
    int y = top + element.height();
    for (const auto &[id, factor] : around.vanishing) {
        // Each vanishing message shrinks from its bottom and fades under the messages that stay.
        MessageElement &part = _vanishingElement(row, id);
        // The part has to be laid out at the current width before its height is read. The rounding
        // below is the one _rowHeight uses, so the parts fill exactly the height that was
        // measured.
        part.layout(body.width());
        const int shown = int(std::lround(part.height() * factor));
        painter.save();
        // The factor multiplies the opacity already set, so a part inside a row that fades as a
        // whole fades with it too.
        painter.setOpacity(painter.opacity() * factor);
        part.paint(painter, QRect(body.left(), y, body.width(), shown), paint);
        painter.restore();
        y += shown;
    }
    // The hint is drawn only if its whole line fits. QRect::bottom() is the last row of pixels,
    // hence the + 1: in a row of 50 px from 0 a hint of 14 px at y 36 ends at 50 and still fits.
    if (around.hint && y + rowHintHeight() <= rect.bottom() + 1) {
        painter.setFont(rowHintFont());
        painter.setPen(QColor::fromRgba(palette.muted));
        painter.drawText(QRect(body.left(), y, body.width(), rowHintHeight()), Qt::AlignRight | Qt::AlignVCenter,
                         doz::tr("Bạn ấy cần cập nhật DOZ Chat để đọc"));
    }
    painter.restore();
}

void ElementRowPainter::_paintSelection(QPainter &painter, const QRect &rect, const RowActions::SelectionLook &look,
                                        const DozPalette &palette) const
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (look.washed) {
        // The teal wash behind a selected row reaches past the row on both sides.
        QColor wash = QColor::fromRgba(palette.teal);
        wash.setAlphaF(palette.isLight() ? 0.11f : 0.14f);
        painter.fillRect(rect.adjusted(-kSelectionWashOut, 0, kSelectionWashOut, 0), wash);
    }
    // The check mark, centred in its column, comes from one mark width to the left as it slides in.
    const int x = rect.left() + (kSelectionColumn - kSelectMark) / 2 - int((1.0 - look.slide) * kSelectMark);
    const QRectF circle(x, rect.top() + (rect.height() - kSelectMark) / 2, kSelectMark, kSelectMark);
    if (look.checked) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgba(palette.teal));
        painter.drawEllipse(circle);
        // A rounded check of 18 px centred in the circle.
        const double s = 18.0 / 24.0;
        const QPointF o = circle.topLeft() + QPointF(2, 2);
        QPainterPath check;
        check.moveTo(o + QPointF(5.0, 12.5) * s);
        check.lineTo(o + QPointF(9.5, 17.0) * s);
        check.lineTo(o + QPointF(19.0, 7.5) * s);
        painter.setPen(QPen(QColor::fromRgba(palette.onTeal), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(check);
    } else {
        painter.setPen(QPen(QColor::fromRgba(palette.muted), 2));
        painter.setBrush(Qt::NoBrush);
        // The pen is 2 px wide and straddles the path, so moving the ring in by 1 px makes its
        // outer edge meet that of the filled circle.
        painter.drawEllipse(circle.adjusted(1, 1, -1, -1));
    }
    painter.restore();
}

// ---- The typing row ------------------------------------------------------------------------------

TypingBubble::Inputs ElementRowPainter::_typingInputs() const
{
    // Takes all inputs of the typing bubble from the state in one place. Making the bubble,
    // refreshing it in _noteRows and typingStamp read the same snapshot, so the stamp changes with
    // what the bubble shows.
    const TypingState &typing = _state.typing();
    TypingBubble::Inputs inputs;
    inputs.kind = typing.typingKind(_chatId);
    inputs.status = typing.workStatus(_chatId);
    inputs.since = typing.workingSince(_chatId);
    inputs.jobs = typing.workJobs(_chatId);
    inputs.running = typing.turnRunning(_chatId);
    return inputs;
}

// Makes the host and its bubble on first use as children of the viewport and returns the same host
// afterwards. It needs a viewport; both callers test for one first.
QWidget *ElementRowPainter::_typingRow() const
{
    if (!_typingHost) {
        // The typing bubble stands on the others' side of the list, made while its row shows.
        auto *host = new QWidget(_viewport);
        host->setObjectName(QStringLiteral("typing-row"));
        auto *line = new QHBoxLayout(host);
        line->setContentsMargins(0, 4, 0, 4);
        line->setSpacing(0);
        _typing = new TypingBubble(_typingInputs(), host);
        connect(_typing, &TypingBubble::jobTapped, this, [this](const WorkJob &job, std::optional<QPoint> anchor) {
            if (_actions && _actions->offers(RowActions::Action::openJob))
                _actions->openJob(job, anchor);
        });
        line->addWidget(_typing, 1, Qt::AlignLeft | Qt::AlignBottom);
        line->addStretch(0);
        // Hidden at first because typingHeight makes the host just to measure it. Only paintTyping
        // gives it a place and shows it.
        host->hide();
        _typingHost = host;
    }
    return _typingHost;
}

// The height comes from the host's layout at the viewport's width. Activating the layout first
// brings its cached sizes up to date after the bubble's inputs changed.
int ElementRowPainter::typingHeight() const
{
    if (!_viewport)
        return MessageRowPainter::typingHeight();
    QLayout *line = _typingRow()->layout();
    line->activate();
    const int width = std::max(1, _viewport->width());
    return std::max(1, line->hasHeightForWidth() ? line->totalHeightForWidth(width) : line->totalSizeHint().height());
}

// Nothing is drawn with the painter when there is a viewport: the host widget is moved to the
// row's rectangle and paints itself. The geometry is set only when it differs, to spare a needless
// layout.
void ElementRowPainter::paintTyping(QPainter &painter, const QRect &rect, const RowPaint &paint) const
{
    if (!_viewport) {
        MessageRowPainter::paintTyping(painter, rect, paint);
        return;
    }
    QWidget *host = _typingRow();
    if (host->geometry() != rect)
        host->setGeometry(rect);
    if (!host->isVisible())
        host->show();
}

QString ElementRowPainter::typingStamp() const
{
    // What the bubble's height follows: its mode, status line and jobs (times keep one line).
    const TypingBubble::Inputs inputs = _typingInputs();
    QStringList parts{QString::number(inputs.since.has_value()), QString::number(inputs.running)};
    // The status line counts only while a turn is running, so a status left over from before does
    // not change the stamp.
    if (inputs.running)
        parts.append(inputs.status);
    for (const WorkJob &job : inputs.jobs)
        parts.append(job.title + QLatin1Char('/') + job.status + QLatin1Char('/')
                     + QString::number(job.startedAt.has_value()));
    // With a start time, a running turn, the status "x" and one started job, the stamp reads
    // |1|1|x|title/status/1.
    return QLatin1Char('|') + parts.join(QLatin1Char('|'));
}

} // namespace doz
