/*
 * Paints one row of a home chat list and handles its taps, tooltip and menu. Data flows one way:
 * gather() condenses the summary and app state into a Look, layoutFor() turns that into boxes and
 * text layouts, and paint() and toolTipAt() read only those results for what to show and where. A
 * changed Look therefore needs invalidate() before new text can appear. TileMenus owns the menu
 * controllers apart from the tiles, so a menu is not tied to the life of one tile. chatTileRows()
 * wraps a summary source as rows that the list builds, rebinds and looks up by chat id.
 */
#include "home/ui/chat_tile.h"

#include "appearance/doz_palette.h"
#include "avatars/ui/avatar_paint.h"
#include "saved/ui/saved.h"
#include "widgets/unread_badge.h"
#include "l10n/l10n.h"
#include "models/account.h"
#include "models/plain_text.h"
#include "models/user_settings.h"
#include "search/fold.h"
#include "search/short_date.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/prefs_state.h"
#include "state/state.h"
#include "widgets/icons.h"
#include "base/detach.h"
#include "widgets/controls/menu_guard.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QFont>
#include <QFontMetricsF>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <utility>

namespace doz {

// ---------------------------------------------------------------------------------- tile menus

TileMenus::TileMenus(MenuGuard *guard, QWidget *anchor, QObject *parent)
    : QObject(parent), _guard(guard), _anchor(anchor)
{
}

TileMenus::~TileMenus()
{
    // The controllers are children of this object and are deleted by QObject's destructor, which
    // runs after this body. Here they still exist, so the guard can drop its pointers before they
    // dangle. _guard is a QPointer and reads as null if the guard went first.
    for (MenuController *controller : std::as_const(_menus))
        if (_guard)
            _guard->forget(controller);
}

MenuController *TileMenus::menuFor(const QString &tag, qint64 chatId)
{
    const auto key = qMakePair(tag, chatId);
    // QHash::value() gives a null pointer for a missing key, so the first request for a tag and
    // chat falls through to creation and later ones get the same controller back. The same chat
    // under two tags has two menus.
    if (MenuController *found = _menus.value(key))
        return found;
    auto *controller = new MenuController(this);
    controller->setObjectName(QString::number(chatId));
    // With a guard, the anchor is handed over through the guard, and only after the controller is
    // watched. Without one, the controller is attached to the anchor directly. With neither, it
    // stays unattached.
    if (_guard) {
        _guard->watch(controller);
        if (_anchor)
            _guard->anchor(controller, _anchor);
    } else if (_anchor) {
        controller->attach(_anchor);
    }
    _menus.insert(key, controller);
    return controller;
}

MenuGuard *TileMenus::guard() const
{
    return _guard;
}

QWidget *TileMenus::anchor() const
{
    return _anchor;
}

MenuController *TileMenus::find(const QString &tag, qint64 chatId) const
{
    // A lookup that creates nothing: null means no menu was made yet for this tag and chat.
    return _menus.value(qMakePair(tag, chatId));
}

// ----------------------------------------------------------------------------------- drawing

namespace {

constexpr double kPad = 12;
// Left edge of the title and subtitle: 12 of padding, 44 of avatar and 12 of gap give 68.
constexpr double kTextLeft = kPad + ChatTile::kAvatar + 12;

QFont pixelFont(double size, QFont::Weight weight = QFont::Normal)
{
    QFont font;
    font.setPixelSize(int(std::lround(size)));
    font.setWeight(weight);
    return font;
}

const QFont &titleFont()
{
    // Built on the first call instead of at program load, because a QFont needs the application
    // object to exist. The same instance is used for measuring, eliding and drawing, so the widths
    // agree.
    static const QFont font = pixelFont(16, QFont::DemiBold);
    return font;
}
const QFont &smallFont()
{
    static const QFont font = pixelFont(14);
    return font;
}
const QFont &prefixFont()
{
    static const QFont font = pixelFont(14, QFont::DemiBold);
    return font;
}
const QFont &dateFont()
{
    static const QFont font = pixelFont(12);
    return font;
}

} // namespace

// One line of plain text (never markup), cut with an ellipsis at the box's width and laid out once
// per layout of the row; found words can be lit.
void ChatTile::TextLine::set(const QString &text, const QFont &font, const QRectF &box, const HighlightRanges &lit,
                             const QColor &litBack)
{
    const QFontMetricsF metrics(font);
    // The text is cut before it is laid out, so positions below refer to the shown string,
    // ellipsis included, and not to the full text.
    const QString shown = metrics.elidedText(text, Qt::ElideRight, box.width());
    layout = std::make_shared<QTextLayout>(shown, font);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout->setTextOption(option);
    QList<QTextLayout::FormatRange> formats;
    for (const auto &[start, length] : lit) {
        // Ranges were found in the full text and are clipped to what is left of it. With 6
        // characters shown, a range at 4 of length 5 shrinks to 2, and a range starting at 6 or
        // later is dropped.
        if (start >= shown.size())
            continue;
        QTextLayout::FormatRange range;
        range.start = start;
        range.length = std::min<int>(length, int(shown.size()) - start);
        range.format.setBackground(litBack);
        formats.append(range);
    }
    // Formats are set before beginLayout() so that the single line created below is shaped with
    // them.
    layout->setFormats(formats);
    layout->beginLayout();
    QTextLine line = layout->createLine();
    if (line.isValid())
        line.setLineWidth(box.width() + 2);
    layout->endLayout();
    // Centres the line vertically by the font's height: a font 18 high in a box of 24 starts 3
    // below the top of the box.
    at = QPointF(box.left(), box.top() + (box.height() - metrics.height()) / 2);
}

void ChatTile::TextLine::draw(QPainter &painter, const QColor &colour) const
{
    // A default TextLine has no layout and draws nothing. paint() relies on this to call draw() on
    // lines that the current look does not use.
    if (!layout)
        return;
    painter.setPen(colour);
    layout->draw(&painter, at);
}

namespace {

double lineWidth(const QString &text, const QFont &font)
{
    return QFontMetricsF(font).horizontalAdvance(text);
}

void drawPin(QPainter &painter, const QRectF &box, const QColor &colour)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The stroke and the shape scale with the box width, so the same pin serves the 16 pixel box
    // of an empty chat and the 15 pixel box under a date. In the latter the pen is 1.5 wide.
    painter.setPen(QPen(colour, box.width() / 10.0, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(colour);
    const double s = box.width();
    QPainterPath head;
    head.addRoundedRect(QRectF(box.left() + 0.3 * s, box.top() + 0.08 * s, 0.4 * s, 0.42 * s), 0.08 * s, 0.08 * s);
    painter.drawPath(head);
    painter.drawLine(QPointF(box.left() + 0.18 * s, box.top() + 0.55 * s),
                     QPointF(box.left() + 0.82 * s, box.top() + 0.55 * s));
    painter.drawLine(QPointF(box.center().x(), box.top() + 0.55 * s),
                     QPointF(box.center().x(), box.bottom() - 0.05 * s));
    painter.restore();
}

void drawMoon(QPainter &painter, const QRectF &box, const QColor &colour)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath full;
    full.addEllipse(box.adjusted(1, 1, -1, -1));
    QPainterPath bite;
    // The crescent is a circle minus a copy of itself moved right by 35% of the width and up by
    // 20% of the height, which leaves the lower left part lit.
    bite.addEllipse(box.adjusted(1, 1, -1, -1).translated(box.width() * 0.35, -box.height() * 0.2));
    painter.fillPath(full.subtracted(bite), colour);
    painter.restore();
}

void drawSpeakerOff(QPainter &painter, const QRectF &box, const QColor &colour)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const double s = box.width();
    QPainterPath body;
    body.moveTo(box.left() + 0.1 * s, box.top() + 0.38 * s);
    body.lineTo(box.left() + 0.3 * s, box.top() + 0.38 * s);
    body.lineTo(box.left() + 0.55 * s, box.top() + 0.15 * s);
    body.lineTo(box.left() + 0.55 * s, box.top() + 0.85 * s);
    body.lineTo(box.left() + 0.3 * s, box.top() + 0.62 * s);
    body.lineTo(box.left() + 0.1 * s, box.top() + 0.62 * s);
    body.closeSubpath();
    painter.fillPath(body, colour);
    painter.setPen(QPen(colour, s / 10.0, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(box.left() + 0.68 * s, box.top() + 0.36 * s),
                     QPointF(box.left() + 0.92 * s, box.top() + 0.64 * s));
    painter.drawLine(QPointF(box.left() + 0.92 * s, box.top() + 0.36 * s),
                     QPointF(box.left() + 0.68 * s, box.top() + 0.64 * s));
    painter.restore();
}

void drawBadge(QPainter &painter, const QRectF &box, qint64 count, const QColor &fill, const QColor &ink)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    // A radius of half the height gives a pill, or a full circle when the box is as wide as it is
    // high. layoutFor() never makes the box narrower than that.
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    painter.setPen(ink);
    painter.setFont(UnreadBadge::labelFont());
    painter.drawText(box, Qt::AlignCenter, unreadCountLabel(count));
    painter.restore();
}

QString oneLine(QString text)
{
    // The pair goes first so that a Windows line break becomes one space. Replacing the single
    // characters first would leave two.
    text.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return text;
}

} // namespace

// --------------------------------------------------------------------------------------- tile

ChatTile::ChatTile(const ChatTileContext *context, ChatSummary summary, QString tag, QStringList highlightWords)
    : _context(context), _summary(std::move(summary)), _tag(std::move(tag)), _words(std::move(highlightWords))
{
    // a person's typing repaints this subtitle alone; the list is not rebuilt for it
    if (_summary.chat.isPerson && _context->state) {
        // The connection has no receiver object that could end it, and the lambda holds this, so
        // the handle is kept for the destructor to disconnect. The signal carries no chat id here:
        // gather() runs for each change, and comparing looks keeps tiles whose content did not
        // change from repainting.
        _personTyping = QObject::connect(&_context->state->origins().typingChanged, &ValueSignal::changed, [this] {
            const Look before = _look;
            gather();
            if (!(_look == before)) {
                invalidate();
                update();
            }
            syncTyping();
        });
    }
    // Fills _look before anyone can ask for it. keySuffix(), name(), menu() and tap handling
    // depend on it being current.
    gather();
}

ChatTile::~ChatTile()
{
    // Without this the signal could call into a destroyed tile. For groups and bots the handle was
    // never set, and disconnecting an empty one does nothing.
    QObject::disconnect(_personTyping);
}

void ChatTile::setSummary(ChatSummary summary)
{
    // a row whose chat and look stay the same keeps its layout (most rows of a change)
    const bool same = summary == _summary;
    // The old look is kept because the summary alone does not tell the whole story: a pin, mute or
    // draft lives in the app state and can change while the summary stays equal. Both comparisons
    // must be made against the values from before gather() overwrites them.
    const Look before = _look;
    _summary = std::move(summary);
    gather();
    if (!same || !(_look == before))
        invalidate();
    syncTyping();
}

QString ChatTile::key() const
{
    return QString::number(_summary.chat.id);
}

QString ChatTile::keySuffix() const
{
    const BotInfo &chat = _summary.chat;
    // Groups are answered first, by group id and not chat id, so group 7 gives "group-7". The
    // saved test reads _look, which means gather() must have run before a key is asked for.
    if (chat.isGroup)
        return QStringLiteral("group-") + QString::number(chat.groupId());
    if (_look.saved)
        return QString();
    // an empty username would give Saved's key to this chat too
    if (chat.username.isEmpty())
        return QStringLiteral("#") + QString::number(chat.id);
    return chat.username;
}

QString ChatTile::name() const
{
    return QStringLiteral("chat-") + keySuffix();
}

QColor ChatTile::selectionFill(const DozPalette &palette)
{
    const QColor base = QColor::fromRgba(palette.selected);
    // Distance is the sum of the three channel differences. Differences of 8, 7 and 8 make 23 and
    // count as near, while 8, 8 and 8 make 24 and do not.
    const auto near = [&base](QRgb surface) {
        const QColor other = QColor::fromRgba(surface);
        return std::abs(base.red() - other.red()) + std::abs(base.green() - other.green())
                   + std::abs(base.blue() - other.blue())
               < 24;
    };
    if (!near(palette.panel) && !near(palette.panelHigh))
        return base;
    // The palette's selection is (nearly) the colour of a surface the list lies on: a wash of the
    // accent over it keeps the open chat marked.

    const QColor wash = QColor::fromRgba(palette.teal);
    constexpr double kWash = 0.22;
    // Moves each channel 22% of the way from the selection colour to the accent: 0.20 towards 0.70
    // gives 0.31. The result is opaque, so it does not depend on what was painted below it.
    return QColor::fromRgbF(float(base.redF() + (wash.redF() - base.redF()) * kWash),
                            float(base.greenF() + (wash.greenF() - base.greenF()) * kWash),
                            float(base.blueF() + (wash.blueF() - base.blueF()) * kWash));
}

QColor ChatTile::accent() const
{
    return QColor::fromRgba(DozPalette::current().brand);
}

void ChatTile::gather()
{
    AppState *state = _context->state;
    const BotInfo &chat = _summary.chat;
    const qint64 id = chat.id;
    const TileSource &source = *_context->source;
    // Built in a fresh Look and moved into _look at the end, so nothing from the previous state
    // can linger and callers can compare old and new as whole values. Without a state, the unread
    // count comes from the summary, and pin and mute keep their defaults.
    Look look;
    look.saved = chat.isSaved || (state && state->chatList().isSaved(id));
    look.title = chat.name();
    if (state) {
        look.unread = state->chatsState().unread(id);
        look.pinned = state->chatList().isPinned(id);
        look.muteMode = state->chatList().chatPref(id).mute;
        look.mutedNow = state->chatList().isMuted(id);
    } else {
        look.unread = _summary.read.unread;
    }
    look.liveCall = chat.isGroup && source.liveCall(id);
    look.typing = source.isTyping(id);
    // the person record the state knows, else the summary's own
    std::optional<PersonInfo> person = chat.person;
    if (state) {
        const auto &bots = state->chatsState().bots();
        auto found = bots.constFind(id);
        if (found != bots.constEnd() && found->person)
            person = found->person;
    }
    // The label needs all three conditions: a contact or a deleted person is not marked even when
    // the stranger flag is set. A chat without a person record never is.
    look.stranger = person && person->stranger && !person->contact && !person->deleted;

    const std::optional<ChatMessage> &last = _summary.lastMessage;
    QString preview;
    if (last) {
        // Order matters: a voice text wins, then the message text, and the file name is used only
        // for a file sent without text. A file with a caption therefore previews as its caption.
        std::optional<QString> voice = source.voiceShort(*last);
        if (voice)
            preview = *voice;
        else if (!last->file || !last->text.isEmpty())
            preview = oneLine(previewText(last->text));
        else
            preview = QStringLiteral("📎 ") + last->file->name;
    }
    const bool mine = last && !last->fromBot;
    QString draft;
    if (state)
        draft = state->preferences().draftFor(id);
    const bool startMark = last && !chat.isPerson
                           && isStartMark(*last, chat.isGroup,
                                          chat.username.isEmpty() ? std::nullopt : std::optional(chat.username));

    // The first match wins, from most to least urgent: typing, live call, draft, start mark, own
    // message, then the others' messages. A group with both a live call and a draft shows the
    // call, and the draft returns once the call ends and the look is gathered again.
    if (look.typing) {
        look.subtitleKind = QStringLiteral("typing");
        look.subtitle = TileTypingLabel::text(source.typingKind(id), source.working(id), chat.isPerson);
    } else if (look.liveCall) {
        look.subtitleKind = QStringLiteral("call");
        look.subtitle = doz::tr("Đang gọi nhóm");
    } else if (!draft.isEmpty() && _context->wideChat != id) {
        look.subtitleKind = QStringLiteral("draft");
        look.subtitlePrefix = doz::tr("Bản nháp") + QStringLiteral(": ");
        look.subtitle = oneLine(draft);
    } else if (startMark) {
        look.subtitleKind = QStringLiteral("start");
        look.subtitle = doz::tr("Đã bắt đầu trò chuyện");
    } else if (mine && !look.saved) {
        look.subtitleKind = QStringLiteral("mine");
        look.subtitle = doz::trf("Bạn: {text}", {{QStringLiteral("text"), preview}});
    } else if (!last || !last->from || !chat.isGroup) {
        look.subtitleKind = QStringLiteral("preview");
        look.subtitle = preview;
    } else {
        look.subtitleKind = QStringLiteral("sender");
        look.subtitle = last->from->name + QStringLiteral(": ") + preview;
    }

    if (last) {
        // Ticks belong to your own delivered message: a pending one has none, and neither does the
        // Saved chat.
        if (mine && !last->pending && !look.saved) {
            TileTicks ticks;
            const qint64 peerRead = state ? state->chatsState().peerReadId(id) : _summary.read.botReadId;
            // Ids are compared as a watermark: if the other side has read up to 40, message 38
            // counts as read and message 41 does not.
            ticks.read = peerRead >= last->id;
            ticks.person = chat.isPerson;
            ticks.groupReads = chat.isGroup && state && state->user() && state->user()->features.groupFiles;
            look.ticks = ticks;
        }
        // The state's clock, when set, takes precedence over the system time. Both sides of
        // shortDate() are in local time, so day boundaries fall at the user's midnight.
        const QDateTime now = state && state->_clock ? state->_clock().toLocalTime() : QDateTime::currentDateTime();
        look.date = shortDate(last->date.toLocalTime(), now);
        // The date follows whether the chat is muted at this moment, while the badge turns faint
        // for any mute mode at all. The two can differ for a chat whose mode is set but not in
        // force.
        look.dateAccent = look.unread > 0 && !look.mutedNow;
        look.badge = look.unread > 0;
        look.badgeMuted = !look.muteMode.isEmpty();
        // Badge and pin share one place under the date, so the pin gives way while there is
        // something unread. A chat without a last message gets no badge, and its pin shows
        // whatever the count.
        look.pinMark = !look.badge && look.pinned;
    } else {
        look.pinMark = look.pinned;
    }
    _look = std::move(look);
}

int ChatTile::layoutFor(int width)
{
    // Parts and lines are reset first, because a missing entry is how paint() knows that a part is
    // not shown. A leftover box would keep an old mark on screen.
    _parts.clear();
    const Look &look = _look;
    const QString suffix = keySuffix();
    double right = width - kPad;
    _titleLine = {};
    _strangerLine = {};
    _prefixLine = {};
    _subtitleLine = {};
    _dateLine = {};
    // trailing column
    double columnWidth = 0;
    const double rowTop = 16;
    if (!_summary.lastMessage) {
        if (look.pinMark) {
            const QRectF pin(right - 16, (kHeight - 16) / 2.0, 16, 16);
            _parts.insert(QStringLiteral("pinned-") + suffix, pin);
            columnWidth = 16;
        }
    } else {
        const double dateWidth = std::ceil(lineWidth(look.date, dateFont()));
        const QRectF date(right - dateWidth, rowTop, dateWidth, 16);
        _parts.insert(QStringLiteral("date-") + suffix, date);
        _dateLine.set(look.date, dateFont(), date.adjusted(0, 0, 2, 0));
        columnWidth = dateWidth;
        if (look.ticks) {
            const QRectF ticks(date.left() - 3 - 14, rowTop + 1, 14, 14);
            _parts.insert(QStringLiteral("ticks-") + suffix, ticks);
            columnWidth += 17;
        }
        const double lower = rowTop + 16 + 5;
        if (look.badge) {
            // The same label and font as in drawBadge() are measured here, so the text fits its
            // pill. The height acts as the minimum width, which keeps short counts round.
            const double text = lineWidth(unreadCountLabel(look.unread), UnreadBadge::labelFont());
            const double badgeWidth = std::max<double>(UnreadBadge::kHeight,
                                                       std::ceil(text) + 2 * UnreadBadge::kPaddingX);
            _parts.insert(QStringLiteral("unread-") + suffix,
                          QRectF(right - badgeWidth, lower, badgeWidth, UnreadBadge::kHeight));
            columnWidth = std::max(columnWidth, badgeWidth);
        } else if (look.pinMark) {
            _parts.insert(QStringLiteral("pinned-") + suffix, QRectF(right - 15, lower + 3, 15, 15));
            columnWidth = std::max(columnWidth, 15.0);
        }
    }
    if (look.liveCall) {
        // Goes left of the trailing column with a gap of 8, if there is a column. With right at
        // 388 and a column of 53 it starts at 309, and the column becomes 79, so the text below
        // ends at 299.
        const double left = right - columnWidth - (columnWidth > 0 ? 8 : 0) - 18;
        _callBox = QRectF(left, (kHeight - 18) / 2.0, 18, 18);
        _parts.insert(QStringLiteral("call-") + suffix, _callBox);
        columnWidth += 18 + (columnWidth > 0 ? 8 : 0);
    } else {
        _callBox = {};
    }
    const double textRight = right - columnWidth - (columnWidth > 0 ? 10 : 0);

    // title row: the name, then the stranger label and the mute mark
    const QFont &nameFont = titleFont();
    const QFont &markFont = smallFont();
    // The marks are reserved before the name is measured, so a long name is cut and the marks stay
    // visible. With 257 available and a stranger label 60 wide plus a mute mark, 65 and 19 are set
    // aside and the name gets at most 173.
    double marks = 0;
    const QString strangerText = doz::tr("(người lạ)");
    if (look.stranger)
        marks += 5 + std::ceil(lineWidth(strangerText, markFont));
    if (!look.muteMode.isEmpty())
        marks += 4 + 15;
    const double available = std::max(0.0, textRight - kTextLeft);
    // The name box is no wider than the name needs, plus 1 for rounding, because the marks are
    // placed from its right edge and should follow the name closely. Both max(0) calls keep a very
    // narrow row from producing negative widths.
    const double nameWidth = std::min(std::ceil(lineWidth(look.title, nameFont)) + 1, std::max(0.0, available - marks));
    _titleBox = QRectF(kTextLeft, 12, nameWidth, 24);
    HighlightRanges lit;
    if (!_words.isEmpty())
        lit = highlights(look.title, _words);
    _titleLine.set(look.title, nameFont, _titleBox, lit, QColor::fromRgba(DozPalette::current().mark));
    double x = _titleBox.right();
    if (look.stranger) {
        const double w = std::ceil(lineWidth(strangerText, markFont));
        const QRectF box(x + 5, 12, w, 24);
        _parts.insert(QStringLiteral("stranger-label-") + QString::number(_summary.chat.id), box);
        _strangerLine.set(strangerText, markFont, box);
        x += 5 + w;
    }
    if (!look.muteMode.isEmpty())
        _parts.insert(QStringLiteral("muted-") + suffix, QRectF(x + 4, 16.5, 15, 15));

    _subtitleBox = QRectF(kTextLeft, 38, available, 22);
    // The prefix has its own line because it is painted in another colour, and the draft text
    // starts where the prefix ends. If the prefix fills the whole box, the draft text gets no
    // width.
    if (look.subtitleKind == QLatin1String("draft")) {
        _parts.insert(QStringLiteral("draft-") + suffix, _subtitleBox);
        const double prefixWidth = std::min(_subtitleBox.width(),
                                            std::ceil(lineWidth(look.subtitlePrefix, prefixFont())));
        _prefixLine.set(look.subtitlePrefix, prefixFont(),
                        QRectF(_subtitleBox.left(), _subtitleBox.top(), prefixWidth, _subtitleBox.height()));
        _subtitleLine.set(look.subtitle, smallFont(), _subtitleBox.adjusted(prefixWidth, 0, 0, 0));
    } else if (look.subtitleKind != QLatin1String("typing")) {
        _subtitleLine.set(look.subtitle, smallFont(), _subtitleBox);
    }
    return kHeight;
}

QRectF ChatTile::partRect(const QString &key) const
{
    return _parts.value(key);
}

void ChatTile::paint(QPainter &painter, int width)
{
    const DozPalette &palette = DozPalette::current();
    const QColor mutedColour = QColor::fromRgba(palette.muted);
    const QColor text = QColor::fromRgba(palette.text);
    const QString suffix = keySuffix();
    const Look &look = _look;
    // Filled first, as everything else is painted over it. An empty wideChat matches no row.
    if (_context->wideChat == _summary.chat.id)
        painter.fillRect(QRect(0, 0, width, kHeight), selectionFill(palette));

    // leading
    const QRectF avatarBox(kPad, (kHeight - kAvatar) / 2.0, kAvatar, kAvatar);
    if (look.saved) {
        paintSavedAvatar(painter, avatarBox, palette); // the bookmark, as everywhere the Saved chat shows
    } else {
        AvatarSpec spec;
        spec.id = _summary.chat.id;
        spec.name = look.title;
        spec.key = _summary.chat.avatar;
        spec.group = _summary.chat.isGroup;
        paintAvatar(painter, avatarBox, spec);
    }

    // title row
    _titleLine.draw(painter, text);
    _strangerLine.draw(painter, mutedColour);
    // partRect() gives an empty rectangle for a part that layoutFor() did not place, so that one
    // test decides whether the mark is drawn. Any mute mode other than "night" gets the speaker.
    if (QRectF box = partRect(QStringLiteral("muted-") + suffix); !box.isEmpty()) {
        if (look.muteMode == QLatin1String("night"))
            drawMoon(painter, box, mutedColour);
        else
            drawSpeakerOff(painter, box, mutedColour);
    }

    // subtitle
    if (look.subtitleKind == QLatin1String("typing")) {
        TileTypingLabel::paint(painter, _subtitleBox, look.subtitle, !_summary.chat.isPerson, 14, mutedColour);
    } else if (look.subtitleKind == QLatin1String("call")) {
        _subtitleLine.draw(painter, accent());
    } else {
        _prefixLine.draw(painter, QColor::fromRgba(palette.roseText));
        _subtitleLine.draw(painter, mutedColour);
    }

    // trailing
    if (!_callBox.isEmpty())
        paintIcon(painter, Icon::phone, _callBox, accent());
    if (QRectF box = partRect(QStringLiteral("ticks-") + suffix); !box.isEmpty() && look.ticks)
        TileTicks::paint(painter, box, look.ticks->read,
                         look.ticks->read ? QColor::fromRgba(palette.teal) : mutedColour);
    _dateLine.draw(painter, look.dateAccent ? accent() : mutedColour);
    if (QRectF box = partRect(QStringLiteral("unread-") + suffix); !box.isEmpty())
        drawBadge(painter, box, look.unread,
                  look.badgeMuted ? QColor::fromRgba(palette.faint) : QColor::fromRgba(palette.teal),
                  QColor::fromRgba(palette.onTeal));
    if (QRectF box = partRect(QStringLiteral("pinned-") + suffix); !box.isEmpty())
        drawPin(painter, box, mutedColour);
}

QString ChatTile::toolTipAt(QPoint point) const
{
    const QString suffix = keySuffix();
    // The 14 pixel box is widened by 2 on each side, giving the pointer an 18 pixel target. The
    // optional is tested first because the text is read from it.
    if (_look.ticks && partRect(QStringLiteral("ticks-") + suffix).adjusted(-2, -2, 2, 2).contains(point))
        return _look.ticks->tooltip();
    if (partRect(QStringLiteral("muted-") + suffix).adjusted(-2, -2, 2, 2).contains(point))
        return _look.muteMode == QLatin1String("night") ? doz::tr("Tắt thông báo ban đêm")
                                                        : doz::tr("Đã tắt thông báo");
    return {};
}

void ChatTile::activeChanged()
{
    syncTyping();
}

// Only a tile on screen with someone typing listens to the dots' clock.
void ChatTile::syncTyping()
{
    // Person chats are left out: they are painted with the flag !isPerson false, and their typing
    // changes arrive through _personTyping. This must be called again after anything that alters
    // activity or the look, or the clock would keep repainting a tile with nothing to animate.
    const bool on = active() && _look.typing && _look.subtitleKind == QLatin1String("typing")
                    && !_summary.chat.isPerson;
    _typing.listen(on, [this] { update(); });
}

MenuController *ChatTile::menu() const
{
    if (_look.saved || !_context->menus)
        return nullptr;
    // Uses find() and not menuFor(), so asking does not create a menu. The result is null until
    // the menu has been opened once.
    return _context->menus->find(_tag, _summary.chat.id);
}

void ChatTile::tap()
{
    MenuGuard *guard = _context->guard;
    // With a menu open, the tap is spent on closing it and the chat stays closed, so clicking away
    // from a menu cannot switch chats by accident.
    if (guard && guard->menuOpen()) {
        guard->closeAll();
        return;
    }
    // During a search the source is told through openFound() instead of open(), so it can treat a
    // found chat differently.
    if (!_context->queryEmpty) {
        _context->source->openFound(_summary.chat);
        return;
    }
    _context->source->open(_summary.chat);
}

void ChatTile::release(QMouseEvent *event)
{
    // Other buttons are ignored here. The secondary click arrives as a context menu event instead.
    if (event->button() == Qt::LeftButton)
        tap();
}

void ChatTile::contextMenu(QContextMenuEvent *event)
{
    openMenu(event->pos());
}

void ChatTile::openMenu(QPoint at)
{
    if (_look.saved || !_context->menus)
        return;
    MenuGuard *guard = _context->guard;
    if (guard && guard->menuOpen()) {
        guard->closeAll();
        return;
    }
    MenuController *controller = _context->menus->menuFor(_tag, _summary.chat.id);
    // Refilled at each opening, since the controller is reused and its labels and checks describe
    // the state of the moment they were made.
    fillMenu(controller);
    // the anchor is the list's viewport: place the menu at the point inside this row
    if (QWidget *anchor = _context->menus->anchor()) {
        const QRect row = list() ? list()->rowRect(this) : QRect();
        // The vertical offset is measured from the anchor's bottom edge. A click 30 down in a row
        // whose top is at 144, in a viewport 600 high, gives 174 - 600 = -426.
        controller->attach(anchor, QPoint(at.x(), row.top() + at.y() - anchor->height()));
    }
    if (guard)
        guard->toggle(controller);
    else
        controller->open();
}

// The menu is filled from the state as it opens.
void ChatTile::fillMenu(MenuController *controller)
{
    QMenu *menu = controller->menu();
    // clear() deletes the actions the menu owns, but submenus are child widgets of their own and
    // survive it. Without the loop below, each opening would leave another set behind.
    menu->clear();
    // the submenus of the last opening go with it (the menu is closed while it is filled)
    for (QMenu *sub : menu->findChildren<QMenu *>(Qt::FindDirectChildrenOnly))
        delete sub;
    AppState *state = _context->state;
    const qint64 id = _summary.chat.id;
    const Look &look = _look;
    auto named = [](QAction *action, const char *key) {
        action->setObjectName(QString::fromLatin1(key));
        return action;
    };

    QAction *pin = named(menu->addAction(look.pinned ? doz::tr("Bỏ ghim") : doz::tr("Ghim lên đầu")), "menu-pin");
    // The handlers capture the state, the id and plain values, not the tile, because the menu
    // belongs to TileMenus and the tile may be gone or rebound to another summary by then. The
    // captured pinned flag makes the action do what its label said when the menu was filled.
    QObject::connect(pin, &QAction::triggered, menu, [state, id, pinned = look.pinned] {
        if (state)
            detach(state->chatList().setPinned(id, !pinned), "tile pin");
    });

    // A muted chat gets a single unmute action, and an unmuted one gets a submenu with the two
    // modes. Unmuting stores an empty mode, the same value that is tested here.
    if (!look.muteMode.isEmpty()) {
        QAction *unmute = named(menu->addAction(doz::tr("Bật thông báo")), "menu-unmute");
        QObject::connect(unmute, &QAction::triggered, menu, [state, id] {
            if (state)
                detach(state->chatList().setMute(id, QString()), "tile unmute");
        });
    } else {
        QMenu *mute = menu->addMenu(doz::tr("Tắt thông báo"));
        mute->setObjectName(QStringLiteral("menu-mute"));
        mute->menuAction()->setObjectName(QStringLiteral("menu-mute"));
        QAction *always = named(mute->addAction(doz::tr("Tắt luôn")), "menu-mute-always");
        QObject::connect(always, &QAction::triggered, menu, [state, id] {
            if (state)
                detach(state->chatList().setMute(id, QStringLiteral("always")), "tile mute");
        });
        // Without a state the default settings supply the hours for the label.
        UserSettings settings;
        if (state)
            settings = state->preferences().settings();
        QAction *night = named(
            mute->addAction(doz::trf("Tắt ban đêm ({from}–{to})", {{QStringLiteral("from"), settings.nightStart},
                                                                   {QStringLiteral("to"), settings.nightEnd}})),
            "menu-mute-night");
        QObject::connect(night, &QAction::triggered, menu, [state, id] {
            if (state)
                detach(state->chatList().setMute(id, QStringLiteral("night")), "tile mute");
        });
    }

    QAction *readAll = named(menu->addAction(doz::tr("Đọc tất cả")), "menu-read-all");
    readAll->setEnabled(look.unread >= 1);
    QObject::connect(readAll, &QAction::triggered, menu, [state, id] {
        if (state)
            detach(state->chatList().readAll(id), "tile read all");
    });

    TileSource *source = _context->source;
    const QList<TileFolder> folders = source->folders(id);
    QMenu *add = menu->addMenu(doz::tr("Thêm vào thư mục"));
    add->setObjectName(QStringLiteral("menu-add-to-folder"));
    add->menuAction()->setObjectName(QStringLiteral("menu-add-to-folder"));
    const QFontMetrics metrics(add->font());
    const int windowWidth = menu->parentWidget() ? menu->parentWidget()->window()->width() : 430;
    // Leaves 150 of the window for the rest of the menu, within 40 and 280: a window of 430 gives
    // 280, one of 300 gives 150, and one of 150 gives the minimum of 40.
    const int labelWidth = std::min(280, std::max(40, windowWidth - 150));
    for (const TileFolder &folder : folders) {
        // A folder at its limit is disabled only for chats outside it. A member keeps an enabled
        // entry, so the chat can still be taken out.
        const bool full = !folder.member && folder.chats >= TileFolders::kMaxChats;
        // titles are the user's own words: shown as they are, never read as markup
        QString label = metrics.elidedText(folder.title, Qt::ElideRight, labelWidth);
        if (!folder.emoji.isEmpty())
            label = folder.emoji + QStringLiteral("  ") + label;
        if (full)
            label += QStringLiteral(" ") + doz::tr("(đầy)");
        // QMenu reads a single ampersand as a shortcut mark, so "R&D" must be passed as "R&&D" to
        // show as written. This comes after the cut, so the ellipsis cannot split a doubled pair.
        label.replace(QLatin1Char('&'), QStringLiteral("&&"));
        QAction *item = add->addAction(label);
        item->setObjectName(QStringLiteral("menu-folder-") + QString::number(folder.id));
        item->setCheckable(true);
        item->setChecked(folder.member);
        item->setEnabled(!full);
        QObject::connect(item, &QAction::triggered, menu, [source, folderId = folder.id, id, member = folder.member] {
            source->setFolderMember(folderId, id, !member);
        });
    }
    if (!folders.isEmpty())
        add->addSeparator();
    QAction *newFolder = named(add->addAction(doz::tr("Thư mục mới…")), "menu-folder-new");
    // Stays visible but disabled once the number of folders reaches the limit.
    newFolder->setEnabled(folders.size() < TileFolders::kMaxFolders);
    QObject::connect(newFolder, &QAction::triggered, menu, [source, id] { source->openFolderEditor(id); });
}

namespace {

// Adapts a ChatTileSource to the list. It owns the source but only points to the context, which
// must outlive it and the tiles it builds, since they keep the same pointer.
class ChatTileRows final : public VisibleRowSource {
public:
    ChatTileRows(const ChatTileContext *context, std::unique_ptr<ChatTileSource> source, QString tag)
        : _context(context), _source(std::move(source)), _tag(std::move(tag))
    {
    }
    int count() const override { return _source->count(); }
    std::unique_ptr<VisibleRow> build(int index) override
    {
        return std::make_unique<ChatTile>(_context, _source->at(index), _tag);
    }
    // The cast relies on the rows handed back being ones that build() made. setSummary() then
    // decides whether the layout must be redone.
    void rebind(VisibleRow &row, int index) override { static_cast<ChatTile &>(row).setSummary(_source->at(index)); }
    std::optional<int> lookup(const QString &key) const override
    {
        // Reverses ChatTile::key(), which is the chat id in decimal. A key that is not a number
        // finds nothing instead of being taken as id 0.
        bool ok = false;
        const qint64 id = key.toLongLong(&ok);
        return ok ? _source->indexOf(id) : std::nullopt;
    }
    // All rows have the same height whatever the index or width, so the list can be told it
    // without building a tile. It must stay equal to what layoutFor() returns.
    std::optional<int> extent(int, int) const override { return ChatTile::kHeight; }

private:
    const ChatTileContext *_context;
    std::unique_ptr<ChatTileSource> _source;
    QString _tag;
};

} // namespace

std::unique_ptr<VisibleRowSource> chatTileRows(const ChatTileContext *context, std::unique_ptr<ChatTileSource> source,
                                               QString tag)
{
    return std::make_unique<ChatTileRows>(context, std::move(source), std::move(tag));
}

} // namespace doz
