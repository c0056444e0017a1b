/*
 * Builds the widget that shows one group of chat messages, or one segment of a long message, and
 * keeps it up to date. New inputs and width changes lead to rebuild(), which derives the message
 * list, makes the parts from top to bottom, deletes those no longer wanted and lets _place() lay
 * out the rest. The parts are kept in _parts under a key with a fingerprint of what they show, so
 * an unchanged part keeps its widget. Many parts come from the replaceable hooks in bubbleParts(),
 * and most of those are left out while their hook is not set. The text and the meta row can pass
 * to another part, the plan card or the last voice item, and then leave _parts.
 */
#include "conversation/ui/bubble.h"
#include "conversation/ui/bubble_menu.h"

#include "api/api.h"
#include "files/downloads.h"
#include "l10n/l10n.h"
#include "models/reply.h"
#include "conversation/ui/bubble_parts.h"
#include "conversation/ui/bubble_segments.h"
#include "conversation/ui/bubble_views.h"
#include "conversation/ui/marks.h"
#include "state/blocks_state.h"
#include "state/chats_state.h"
#include "state/files.h"
#include "state/sends_state.h"
#include "state/state.h"
#include "widgets/controls/dialogs.h"
#include "conversation/ui/link_album.h"
#include "conversation/ui/segment_list.h"

#include <QAccessible>
#include <QAccessibleEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QResizeEvent>
#include <QSet>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace doz {

// One set of hooks serves the whole process, made on first use. Click handlers in this code ask
// for it again when they run, so a hook replaced after the bubble was built still takes effect.
BubbleParts &bubbleParts()
{
    static BubbleParts parts;
    return parts;
}

// ---- Widths, colours and labels ----

BubbleWidths bubbleWidths(qreal windowWidth)
{
    BubbleWidths widths;
    // A window of 500 gives a bubble of 430, content of 406, voice of 300 and quote of 220. A
    // window of 0 gives 260, 236, 236 and 220, and one of 1000 stops at 760, 420, 300 and 220.
    widths.maxBubble = int(std::clamp<qreal>(windowWidth * 0.86, 260, 760));
    // The 24 taken off equals the frame's padding of 12 on the left and on the right.
    widths.content = std::clamp(widths.maxBubble - 24, 200, 420);
    widths.voice = std::min(widths.content, 300);
    widths.quote = std::min(widths.maxBubble - 24, 220);
    return widths;
}

QColor senderColor(const QString &name, Brightness brightness)
{
    static const QRgb light[7] = {0xFF0F766E, 0xFF6D28D9, 0xFFB45309, 0xFFBE185D, 0xFF1D4ED8, 0xFF15803D, 0xFFC2410C};
    static const QRgb dark[7] = {0xFF5EEAD4, 0xFFA78BFA, 0xFFFBBF24, 0xFFF472B6, 0xFF60A5FA, 0xFF86EFAC, 0xFFFB923C};
    // The name's UTF-16 units are hashed with factor 31, and the remainder by 7 picks the colour.
    // For "An" that is 65, then 65 * 31 + 110 = 2125, and 2125 % 7 = 4, the fifth entry. An empty
    // name gets the first. The modulus keeps h under 2^31, so the product cannot overflow 64 bits.
    quint64 h = 0;
    for (const QChar unit : name)
        h = (h * 31 + unit.unicode()) % (quint64(1) << 31);
    const int entry = int(h % 7);
    // Both tables are read at the same index, so a name keeps its place in the palette when the
    // theme changes.
    return QColor::fromRgba(brightness == Brightness::light ? light[entry] : dark[entry]);
}

QColor senderColor(const QString &name)
{
    return senderColor(name, DozPalette::current().brightness);
}

CornerRadii bubbleRadii(bool own, bool firstSegment, bool lastSegment)
{
    // The corner nearest the sender's side at the bottom is the tight one. An own bubble of one
    // piece gets 16, 16, 16 and 4 for top left, top right, bottom left and bottom right; the
    // partner's has the 4 at bottom left. A first segment that is not the last has just its top
    // rounded.
    CornerRadii radii;
    radii.topLeft = radii.topRight = firstSegment ? 16 : 0;
    if (lastSegment) {
        radii.bottomLeft = own ? 16 : 4;
        radii.bottomRight = own ? 4 : 16;
    }
    return radii;
}

namespace {

// One line of body text is 15 * 1.42 = 21.3 high; the paragraph spacer rounds it to 21.
constexpr qreal kBodyLine = 15 * 1.42;
constexpr int kPadX = 12;
constexpr int kPadY = 8;
constexpr int kBelowGap = 3; // between the frame and the button rows

QString timeText(const Timestamp &date)
{
    return date.toLocalTime().toString(QStringLiteral("HH:mm"));
}

bool liveFile(const ChatMessage &m)
{
    // A message still being sent does not count, so its file is kept out of the picture and video
    // lists and shows as a staged picture, a file row or a voice item instead.
    return !m.pending && m.file && !m.file->gone;
}

QLabel *label(const QString &text, const QString &key, QColor colour, int pixelSize, int weight = QFont::Normal)
{
    // The label is made without a parent; the layout it is added to gives it one, and with it an
    // owner.
    auto *view = new QLabel(text);
    view->setObjectName(key);
    QFont f = view->font();
    f.setPixelSize(pixelSize);
    f.setWeight(QFont::Weight(weight));
    view->setFont(f);
    QPalette p = view->palette();
    p.setColor(QPalette::WindowText, colour);
    view->setPalette(p);
    return view;
}

QString colourKey(const QColor &colour)
{
    // The colour goes into fingerprints as hexadecimal ARGB, so a theme change makes the coloured
    // parts new.
    return QString::number(colour.rgba(), 16);
}

} // namespace

// ---- The bubble ----

Bubble::Bubble(BubbleInputs inputs, QWidget *parent) : QWidget(parent), _inputs(std::move(inputs))
{
    _row = new QHBoxLayout(this);
    // Room below for the light theme's shadow.
    _row->setContentsMargins(0, 0, 0, BubbleFrame::kShadowReach);
    _row->setSpacing(0);
    _frame = new BubbleFrame(this);
    _columnLayout = new QVBoxLayout(_frame);
    _columnLayout->setContentsMargins(kPadX, kPadY, kPadX, kPadY);
    _columnLayout->setSpacing(4);
    _withMenu();
    // The frame and both layouts must exist by now, because rebuild() ends in _place(), which
    // fills them.
    rebuild();
}

Bubble::~Bubble() = default;

void Bubble::setInputs(BubbleInputs inputs)
{
    // Parts whose key and fingerprint stay the same live through this, with whatever state their
    // widgets hold.
    _inputs = std::move(inputs);
    rebuild();
}

void Bubble::setFlash(qreal strength)
{
    // The strength is stored as well as shown, so that the next rebuild, which sets the outline
    // again from the inputs, does not drop it. No part is rebuilt for a flash.
    _inputs.flash = strength;
    FlashOutline::setRowFlash(this, strength);
}

bool Bubble::own() const
{
    // The first message speaks for the whole group, here and in chatId(). An empty group counts as
    // not own and has chat 0.
    return !_messages.isEmpty() && !_messages.first().fromBot;
}

qint64 Bubble::chatId() const
{
    return _messages.isEmpty() ? 0 : _messages.first().botId;
}

BubbleWidths Bubble::widths() const
{
    // Before it has a window the bubble takes the narrowest widths, so that it never makes a
    // window wider than it is.
    qreal w = 0;
    // A width given in the inputs wins over the real window. A widget without a parent is its own
    // window(), so that case is left at 0 and gives a bubble of 260.
    if (_inputs.windowWidth)
        w = *_inputs.windowWidth;
    else if (const QWidget *top = window(); top && top != this)
        w = top->width();
    return bubbleWidths(w);
}

std::optional<BotInfo> Bubble::partner() const
{
    const qint64 chat = chatId();
    const auto &bots = _inputs.state->chatsState().bots();
    // The bots table is asked first, then the chat list. A chat in neither has no partner, and
    // callers must cope with that.
    if (const auto found = bots.constFind(chat); found != bots.cend())
        return *found;
    for (const ChatSummary &summary : _inputs.state->chatsState().chats()) {
        if (summary.chat.id == chat)
            return summary.chat;
    }
    return std::nullopt;
}

void Bubble::_derive()
{
    _messages = _inputs.group;
    // A segment works on one message, the group's first. If that message is no longer in the
    // chat's loaded window, the copy from the inputs stays in use.
    if (_inputs.segmentCount > 1 && !_inputs.group.isEmpty()) {
        // A segment shows the current copy of its long message.
        const ChatMessage &first = _inputs.group.first();
        for (const ChatMessage &m : _inputs.state->chatsState().window(first.botId)) {
            if (m.id == first.id) {
                _messages = {m};
                break;
            }
        }
    }
}

QString Bubble::joinedText() const
{
    QStringList texts;
    for (const ChatMessage &m : _messages) {
        // Messages without text are left out, so a picture between two texts adds no empty line.
        if (!m.text.isEmpty())
            texts.append(m.text);
    }
    return texts.join(QLatin1Char('\n'));
}

QList<ChatFile> Bubble::pictureList() const
{
    QList<ChatFile> files;
    for (const ChatMessage &m : _messages) {
        if (liveFile(m) && m.file->isImage())
            files.append(*m.file);
    }
    return files;
}

QList<ChatFile> Bubble::videoList() const
{
    QList<ChatFile> files;
    for (const ChatMessage &m : _messages) {
        if (liveFile(m) && m.file->isVideo())
            files.append(*m.file);
    }
    return files;
}

QList<ChatMessage> Bubble::voiceList() const
{
    // A message on its own may be a voice or an audio file. While it is pending it counts just
    // when the voice outbox has an entry for it; otherwise the loop below refuses it too, and
    // otherFiles() shows it as a plain file row.
    if (_messages.size() == 1) {
        const ChatMessage &m = _messages.first();
        if (m.file && !m.file->gone && (m.file->isVoice() || m.file->isAudio())) {
            const auto &outbox = bubbleParts().voiceOutbox;
            const bool entry = outbox && outbox(m).has_value();
            if (!m.pending || entry)
                return {m};
        }
    }
    // In a group the test is for audio files that are no longer pending and not gone.
    QList<ChatMessage> list;
    for (const ChatMessage &m : _messages) {
        if (liveFile(m) && m.file->isAudio())
            list.append(m);
    }
    return list;
}

QList<ChatFile> Bubble::otherFiles() const
{
    const QList<ChatMessage> voices = voiceList();
    QList<ChatFile> files;
    for (const ChatMessage &m : _messages) {
        // Pictures have no file row even while they are pending; the staged picture in rebuild()
        // stands for those.
        if (!m.file || m.file->gone || m.file->isImage())
            continue;
        // A pending video is missing from videoList(), so it gets a file row until it is sent.
        if (!m.pending && m.file->isVideo())
            continue;
        // What voiceList() claims is left out by message id, so that a recording does not appear
        // twice.
        const bool voice = std::any_of(voices.cbegin(), voices.cend(),
                                       [&](const ChatMessage &v) { return v.id == m.id; });
        if (!voice)
            files.append(*m.file);
    }
    return files;
}

QList<ChatFile> Bubble::goneFiles() const
{
    QList<ChatFile> files;
    for (const ChatMessage &m : _messages) {
        if (m.file && m.file->gone)
            files.append(*m.file);
    }
    return files;
}

std::optional<QString> Bubble::sendProblem() const
{
    if (_messages.isEmpty())
        return std::nullopt;
    // The state of the first message stands for the group, as it does for retrying and discarding
    // in the failed row.
    return _inputs.state->sends().sendProblem(_messages.first());
}

bool Bubble::_canReply() const
{
    // The empty group is refused here because all_of over no messages would answer true.
    if (!_inputs.onReply || _messages.isEmpty())
        return false;
    return std::all_of(_messages.cbegin(), _messages.cend(),
                       [&](const ChatMessage &m) { return canReplyTo(m, _inputs.state->blocks().isBlocked(m.botId)); });
}

bool Bubble::_canDelete() const
{
    if (!_inputs.onDelete || _messages.isEmpty())
        return false;
    const auto chat = partner();
    // One message that cannot be deleted is enough to withhold deletion from the whole group.
    return std::all_of(_messages.cbegin(), _messages.cend(),
                       [&](const ChatMessage &m) { return canDeleteMessage(*_inputs.state, chat, chatId(), m); });
}

bool Bubble::hasMenu() const
{
    // With a selection handler there is something to offer even for an empty or wholly pending
    // group.
    if (_inputs.onSelect)
        return true;
    if (_messages.isEmpty())
        return false;
    // The tests that follow need at least one reason for a menu: a live file, a possible reply or
    // deletion, some text, or a message from the bot.
    const bool anyLive = std::any_of(_messages.cbegin(), _messages.cend(), liveFile);
    if (anyLive || _canReply() || !joinedText().isEmpty() || _canDelete() || _messages.first().fromBot)
        return true;
    // Pinning alone is a reason for a menu just when no message of the group is still pending.
    if (_inputs.canPin)
        return std::none_of(_messages.cbegin(), _messages.cend(), [](const ChatMessage &m) { return m.pending; });
    return false;
}

QColor Bubble::_textColour() const
{
    const DozPalette &palette = DozPalette::of(this);
    return QColor::fromRgba(own() ? palette.mineText : palette.text);
}

QColor Bubble::_secondaryColour() const
{
    const DozPalette &palette = DozPalette::of(this);
    return QColor::fromRgba(own() ? palette.mineMuted : palette.meta);
}

QWidget *Bubble::framed() const
{
    return _frame;
}

QList<QWidget *> Bubble::column() const
{
    return _order;
}

QWidget *Bubble::_part(const QString &key, const QString &fingerprint, const std::function<QWidget *()> &make)
{
    // A part is reused when its key exists, its widget is alive and its fingerprint matches. The
    // fingerprint must therefore cover what make() reads and shows: a value left out of it stays
    // stale on screen until something else in it changes.
    auto found = _parts.find(key);
    if (found != _parts.end() && found->widget && found->fingerprint == fingerprint)
        return found->widget;
    // The old widget goes before its successor is made, so two widgets under one key do not exist
    // side by side.
    if (found != _parts.end() && found->widget)
        delete found->widget.data();
    QWidget *made = make();
    // A hook may answer no widget. The key is then dropped, and the next rebuild tries again.
    if (!made) {
        _parts.remove(key);
        return nullptr;
    }
    _parts.insert(key, Part{fingerprint, made});
    return made;
}

QString Bubble::_segmentText(bool &spacer) const
{
    spacer = false;
    // An undivided message shows its whole text and needs no spacer. In the divided case the
    // spacer flag comes along with the piece, which is why rebuild() calls this once for the text
    // and once for the spacer.
    if (_inputs.segmentCount <= 1 || _messages.isEmpty())
        return joinedText();
    const ChatMessage &message = _messages.first();
    const SegmentContent content = _segmentContent(message, _inputs.segment, _inputs.segmentCount, message.text);
    spacer = content.join;
    return content.piece;
}

QWidget *Bubble::_textPart(QString &fingerprint, QString &key)
{
    // The key and fingerprint go back to the caller, which needs them to place the text or to hand
    // it to the plan card. They stay empty when there is no text part. The caller makes sure that
    // the group is not empty.
    const ChatMessage &first = _messages.first();
    const BubbleParts &parts = bubbleParts();
    const DozPalette &palette = DozPalette::of(this);
    if (first.call && _messages.size() == 1) {
        if (!parts.callLine)
            return nullptr;
        const auto chat = partner();
        const auto &user = _inputs.state->user();
        std::function<void()> callBack;
        // Calling back takes a known partner, a hook that places calls and a user with the calls
        // feature. Otherwise the function stays empty, and the line is made without it.
        if (chat && parts.placeCall && user && user->features.calls) {
            QPointer<Bubble> self(this);
            const BotInfo person = *chat;
            callBack = [self, person] {
                if (self && bubbleParts().placeCall)
                    bubbleParts().placeCall(self, person);
            };
        }
        key = QStringLiteral("call-line");
        // Functions cannot be compared, so the fingerprint records whether there is one. The
        // call's JSON covers what the line says.
        fingerprint = QStringLiteral("call/%1/%2/%3")
                          .arg(QString::fromUtf8(QJsonDocument(first.call->toJson()).toJson()))
                          .arg(bool(callBack))
                          .arg(colourKey(_textColour()));
        return _part(QStringLiteral("call-line"), fingerprint,
                     [&] { return parts.callLine(first, callBack, _textColour()); });
    }
    bool spacer = false;
    const QString text = _segmentText(spacer);
    if (text.isEmpty())
        return nullptr;
    // The quiet look needs a hint on every message of the group; one ordinary message among them
    // brings the normal text back.
    const bool quiet = first.fromBot && !first.kindHint.isEmpty()
                       && std::all_of(_messages.cbegin(), _messages.cend(),
                                      [](const ChatMessage &m) { return !m.kindHint.isEmpty(); });
    if (quiet) {
        key = QStringLiteral("quiet-") + QString::number(first.id);
        fingerprint = key + QLatin1Char('/') + text + colourKey(QColor::fromRgba(palette.muted));
        return _part(key, fingerprint, [&] {
            auto *view = label(QString(), key, QColor::fromRgba(palette.muted), 13);
            view->setTextFormat(Qt::RichText);
            // The text is escaped before its line ends become breaks. In the other order the
            // inserted breaks would be escaped too and appear as text.
            view->setText(QStringLiteral("<div style='line-height:135%'>%1</div>")
                              .arg(text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"))));
            view->setWordWrap(true);
            view->setTextInteractionFlags(Qt::TextSelectableByMouse);
            return view;
        });
    }
    RichMessage::Inputs rich;
    rich.text = text;
    rich.color = _textColour();
    // Links in an own bubble take the colour of its text, those in the partner's bubble the teal.
    rich.linkColor = own() ? QColor::fromRgba(palette.mineText) : QColor::fromRgba(palette.tealText);
    if (own())
        rich.tokenColor = QColor::fromRgba(palette.mineToken);
    if (hasMenu()) {
        QPointer<Bubble> self(this);
        // The menu closure outlives this build, so it holds a guarded pointer and reads the joined
        // text when the menu opens.
        rich.menu = [self](QWidget *, QPoint at) {
            if (self)
                self->_menu(at, self->joinedText());
        };
    }
    rich.tokens = _inputs.tokens;
    rich.highlight = _inputs.highlight;
    // The fingerprint is a constant, so _part() would not notice a changed text. The comparison
    // further down does that work and passes the new inputs to the living view.
    rich.selecting = _inputs.selectionMode;
    // The rich text keeps its blocks across new inputs; it is handed them on every build.
    fingerprint = QStringLiteral("rich");
    key = QStringLiteral("rich-text");
    auto found = _parts.find(QStringLiteral("rich-text"));
    if (found != _parts.end() && found->widget) {
        // The cast holds because nothing but a RichMessage is stored under this key.
        auto *view = static_cast<RichMessage *>(found->widget.data());
        const RichMessage::Inputs &was = view->inputs();
        // For the menu it is enough to compare whether there is one: an earlier closure works as
        // well as a new one, since it asks the bubble for its text on opening.
        const bool same = was.text == rich.text && was.color == rich.color && was.linkColor == rich.linkColor
                          && was.tokenColor == rich.tokenColor && was.highlight == rich.highlight
                          && bool(was.menu) == bool(rich.menu) && was.tokens.has_value() == rich.tokens.has_value();
        // When nothing but the selection mode differs, just that is passed on. A mode left unset
        // in the inputs leaves the view's mode alone.
        if (!same)
            view->setInputs(std::move(rich));
        else if (rich.selecting && was.selecting != rich.selecting)
            view->setSelecting(*rich.selecting);
        return view;
    }
    // This point is reached without a living view, so the lambda runs right here, once, and may
    // move the inputs out.
    return _part(QStringLiteral("rich-text"), fingerprint, [&] {
        auto *view = new RichMessage(std::move(rich));
        view->setObjectName(QStringLiteral("rich-text"));
        return view;
    });
}

QWidget *Bubble::_metaRow()
{
    const BubbleParts &parts = bubbleParts();
    const ChatMessage &first = _messages.first();
    const bool pending = std::any_of(_messages.cbegin(), _messages.cend(),
                                     [](const ChatMessage &m) { return m.pending; });
    const bool edited = std::any_of(_messages.cbegin(), _messages.cend(),
                                    [](const ChatMessage &m) { return m.edited; });
    const auto problem = sendProblem();
    QString reaction;
    // The row has room for one reaction: the first message that has one supplies it.
    for (const ChatMessage &m : _messages) {
        if (!m.reaction.isEmpty()) {
            reaction = m.reaction;
            break;
        }
    }
    const auto target = parts.speakTarget ? parts.speakTarget(_messages) : std::optional<ChatMessage>();
    const auto shared = parts.sharedMessage ? parts.sharedMessage(_messages) : std::optional<ChatMessage>();
    std::optional<double> progress;
    // The progress is that of the first message, and a failed send shows none.
    if (!problem && parts.fileSendProgress)
        progress = parts.fileSendProgress(first);
    const auto chat = partner();
    const auto &user = _inputs.state->user();
    TicksView ticks;
    ticks.read = _inputs.read;
    ticks.saved = _inputs.state->chatsState().isSaved(chatId());
    ticks.person = chat && chat->isPerson;
    ticks.groupRead = isGroupChat(chatId()) && user && user->features.groupFiles;
    // Ticks belong to own messages that are no longer pending. The row shows them after the time.
    const bool showTicks = own() && !pending && parts.sentTicks;

    QStringList stateParts;
    // A message in one piece names its origin here; a divided one does so in the via line above
    // its first segment. The order is origin, edited mark, time, with a dot between them.
    if (single() && !first.via.isEmpty())
        stateParts.append(doz::trf("qua {via}", {{QStringLiteral("via"), first.via}}));
    if (edited)
        stateParts.append(doz::tr("đã sửa"));
    stateParts.append(timeText(first.date));
    const QString stateText = stateParts.join(QStringLiteral(" · "));
    const QColor secondary = _secondaryColour();

    // The fields are joined with a separator, and a missing one leaves its place empty, so a value
    // cannot pass for its neighbour's. The progress enters as a whole percentage: 0.421 and 0.424
    // both give 42 and keep the row, 0.426 gives 43 and makes a new one.
    const QString fingerprint =
        QStringList{
            target ? QString::number(target->id) : QString(),
            QString::number(_inputs.pinned),
            QString::number(_inputs.remembered),
            reaction,
            shared ? QString::number(shared->id) : QString(),
            QString::number(pending),
            problem ? QStringLiteral("x") : QString(),
            stateText,
            progress ? QString::number(std::lround(*progress * 100)) : QString(),
            showTicks
                ? QStringLiteral("%1%2%3%4").arg(ticks.read).arg(ticks.saved).arg(ticks.person).arg(ticks.groupRead)
                : QString(),
            colourKey(secondary)}
            .join(QLatin1Char('|'));
    return _part(QStringLiteral("meta-row"), fingerprint, [&]() -> QWidget * {
        auto *row = new QWidget;
        row->setObjectName(QStringLiteral("meta-row"));
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        // The stretch comes first and pushes the marks and the time to the right edge.
        layout->addStretch(1);
        if (target && parts.speakerSlot) {
            if (QWidget *slot = parts.speakerSlot(*target, target->voiceReply))
                layout->addWidget(slot);
        }
        if (_inputs.pinned && parts.pinMark) {
            if (QWidget *mark = parts.pinMark(_inputs.remembered))
                layout->addWidget(mark);
        }
        if (!reaction.isEmpty()) {
            layout->addWidget(label(reaction, QStringLiteral("reaction"), _textColour(), 14));
            layout->addSpacing(6);
        }
        if (shared && parts.shareMark) {
            QPointer<Bubble> self(this);
            if (QWidget *mark = parts.shareMark(
                    [self] {
                        if (self && bubbleParts().showMessageShare)
                            bubbleParts().showMessageShare(self, self->messages(), true);
                    },
                    secondary))
                layout->addWidget(mark);
        }
        // The error mark, the clock and the time exclude one another, in this order of precedence,
        // so a failed or pending message shows no time.
        if (problem) {
            layout->addWidget(new MetaMark(MetaMark::Shape::error, QColor::fromRgba(DozPalette::of(this).muted)));
        } else if (pending) {
            layout->addWidget(new MetaMark(MetaMark::Shape::clock, secondary));
        } else {
            layout->addWidget(label(stateText, QStringLiteral("meta-text"), secondary, 11));
        }
        if (progress) {
            layout->addSpacing(4);
            layout->addWidget(label(QString::number(qRound(*progress * 100)) + QLatin1Char('%'),
                                    QStringLiteral("file-upload-progress"), secondary, 11));
        }
        if (showTicks) {
            if (QWidget *view = parts.sentTicks(ticks)) {
                layout->addSpacing(4);
                layout->addWidget(view);
            }
        }
        return row;
    });
}

QWidget *Bubble::_failedRow(const QString &problem)
{
    const QColor muted = QColor::fromRgba(DozPalette::of(this).muted);
    // The problem's text and its colour are all that can change in this row; the buttons look up
    // their message when clicked.
    const QString fingerprint = problem + colourKey(muted);
    return _part(QStringLiteral("send-failed-row"), fingerprint, [&] {
        auto *row = new QWidget;
        row->setObjectName(QStringLiteral("send-failed-row"));
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        QLabel *text = label(problem, QStringLiteral("send-problem"), muted, 12);
        text->setWordWrap(true);
        text->setAccessibleName(problem);
        layout->addWidget(text, 1);
        QPointer<Bubble> self(this);
        auto *retry = new QPushButton(doz::tr("Gửi lại"));
        retry->setObjectName(QStringLiteral("send-retry"));
        retry->setFlat(true);
        retry->setCursor(Qt::PointingHandCursor);
        // The row is the context of the connection, which ends with it. The message is the
        // bubble's first at the time of the click, not the one the row was built for.
        QObject::connect(retry, &QPushButton::clicked, row, [self] {
            if (self && !self->messages().isEmpty())
                self->inputs().state->sends().retrySend(self->messages().first());
        });
        auto *discard = new QPushButton(doz::tr("Xoá"));
        discard->setObjectName(QStringLiteral("send-discard"));
        discard->setFlat(true);
        discard->setCursor(Qt::PointingHandCursor);
        QObject::connect(discard, &QPushButton::clicked, row, [self] {
            if (self && !self->messages().isEmpty())
                self->inputs().state->sends().discardSend(self->messages().first());
        });
        layout->addWidget(retry);
        layout->addWidget(discard);
        return row;
    });
}

void Bubble::rebuild()
{
    _derive();
    QList<std::pair<QString, QWidget *>> next;
    // Parts enter in the order of the column. A part that could not be made is left out, and so
    // its key is not among those spared by the clean-up at the end.
    const auto keep = [&next](const QString &key, QWidget *widget) {
        if (widget)
            next.append({key, widget});
    };
    if (_messages.isEmpty()) {
        _place();
        return;
    }
    AppState &state = *_inputs.state;
    const BubbleParts &parts = bubbleParts();
    const DozPalette &palette = DozPalette::of(this);
    const ChatMessage &first = _messages.first();
    const BubbleWidths w = widths();
    const auto chat = partner();
    const QColor secondary = _secondaryColour();

    // A room record takes the whole row's place while group rooms are possible.
    if (first.room && parts.roomOfChat && parts.roomLine && _messages.size() == 1) {
        // Joining is offered just when the chat's live room is the one this record speaks of and
        // it has a session. The record of an earlier room gets a line without a join function.
        const auto live = parts.roomOfChat(chatId());
        std::function<void()> join;
        if (live && live->id == *first.room && live->session) {
            const qint64 roomChat = chatId();
            join = [roomChat] {
                if (bubbleParts().startOrJoin)
                    bubbleParts().startOrJoin(roomChat);
            };
        }
        const QString key = QStringLiteral("room-line-") + QString::number(first.id);
        // Whether the room can be joined is part of the fingerprint, so the line is made anew when
        // its room ends.
        QWidget *room = _part(key, first.text + QString::number(bool(join)), [&] {
            QWidget *view = parts.roomLine(first.text, join);
            if (view)
                view->setObjectName(key);
            return view;
        });
        // The room line replaces the whole bubble: the other parts, the button rows and the frame
        // must go, or they would stay visible beside it.
        for (auto it = _parts.begin(); it != _parts.end();) {
            if (it->widget != room) {
                delete it->widget.data();
                it = _parts.erase(it);
            } else {
                ++it;
            }
        }
        _order.clear();
        delete _below.widget.data();
        _below = {};
        _frame->hide();
        // A reused line is already in the row; adding it is needed for a new one alone. It is a
        // child of the bubble, not of the hidden frame.
        if (room && room != _room) {
            room->setParent(this);
            _row->addWidget(room);
        }
        _room = room;
        return;
    }
    // The group is no longer shown as a room line. The widget is deleted here, and its entry in
    // _parts, now without a widget, is erased by the clean-up below.
    if (_room) {
        delete _room.data();
        _room.clear();
    }
    _frame->show();

    // 1. Reply quote.
    if (firstSegment() && first.reply && parts.replyQuote) {
        std::optional<ReplyRef> reply = first.reply;
        // The reply may carry no more than an id. The quoted message is then sought in the chat's
        // loaded window, and if it is not there the bubble shows no quote.
        if (reply->idOnly) {
            reply.reset();
            for (const ChatMessage &m : state.chatsState().window(chatId())) {
                if (m.id == first.reply->id) {
                    reply = ReplyRef::fromMessage(m, m.from ? m.from->name : QString());
                    break;
                }
            }
        }
        if (reply) {
            const QString name = replyAuthor(*reply, chat ? chat->name() : QString(), chat && chat->isGroup);
            QuoteView quote;
            quote.reply = *reply;
            quote.name = name;
            // In group chats the quote has the author's name colour, the same one senderColor()
            // gives to the sender line.
            if (isGroupChat(chatId()) && !name.isEmpty())
                quote.accent = senderColor(name, palette.brightness);
            if (reply->file) {
                const ChatFile &file = *reply->file;
                // A file from a stranger is held back unless the partner's person record is
                // present, complete and not marked as a stranger. While it is held, the quote asks
                // for no thumbnail.
                const bool held = file.fromStranger
                                  && !(chat && chat->person && !chat->person->partial && !chat->person->stranger);
                if (file.hasThumb && !held && (file.isImage() || file.isVideo())) {
                    quote.thumb = state.files().fileUrl(file, true);
                    quote.picture = state.files().fileImage(file, true, 0);
                }
                quote.headers = state.files().imageHeaders(file);
            }
            if (_inputs.onQuoteTap) {
                QPointer<Bubble> self(this);
                const qint64 id = reply->id;
                quote.onTap = [self, id] {
                    if (self && self->_inputs.onQuoteTap)
                        self->_inputs.onQuoteTap(id);
                };
            }
            quote.width = w.quote;
            // The tap handler counts by its presence, since it looks up the current one in the
            // inputs when it runs.
            const QString fingerprint = QString::fromUtf8(QJsonDocument(reply->toJson()).toJson()) + name
                                        + QString::number(bool(quote.onTap)) + QString::number(w.quote)
                                        + (quote.accent ? colourKey(*quote.accent) : QString())
                                        + (quote.thumb ? quote.thumb->toString() : QString());
            keep(QStringLiteral("reply-quote"), _part(QStringLiteral("reply-quote"), fingerprint, [&] {
                     QWidget *view = parts.replyQuote(quote);
                     if (view)
                         view->setFixedWidth(w.quote);
                     return view;
                 }));
        }
    }
    // 2. Saved-from line.
    if (firstSegment() && first.savedFrom && parts.savedFromLine) {
        const SavedFrom origin = *first.savedFrom;
        std::function<void()> onTap;
        // A source that was deleted cannot be opened, so its line gets no tap handler.
        if (_inputs.onOpenSource && !origin.deleted) {
            QPointer<Bubble> self(this);
            onTap = [self, origin] {
                if (self && self->_inputs.onOpenSource)
                    self->_inputs.onOpenSource(origin);
            };
        }
        keep(QStringLiteral("saved-from"),
             _part(QStringLiteral("saved-from"),
                   QString::fromUtf8(QJsonDocument(origin.toJson()).toJson()) + QString::number(bool(onTap)),
                   [&] { return parts.savedFromLine(origin, onTap); }));
    }
    // 3. Forwarded-from line.
    if (firstSegment() && first.forwardFrom) {
        const QString text = doz::trf("Chuyển tiếp từ {name}",
                                      {{QStringLiteral("name"), first.forwardFrom->shownName()}});
        const QColor colour = own() ? secondary : QColor::fromRgba(palette.tealText);
        keep(QStringLiteral("forward-from"), _part(QStringLiteral("forward-from"), text + colourKey(colour),
                                                   [&] { return new ForwardLine(text, colour); }));
    }
    // 4. Sender name.
    if (firstSegment() && _inputs.senderName) {
        const QString name = *_inputs.senderName;
        const QColor colour = senderColor(name, palette.brightness);
        keep(QStringLiteral("sender-name"), _part(QStringLiteral("sender-name"), name + colourKey(colour), [&] {
                 QLabel *view = label(name, QStringLiteral("sender-name"), colour, 13, QFont::Bold);
                 return view;
             }));
    }
    // 5. Gone files.
    for (const ChatFile &file : goneFiles()) {
        // The key carries the file's id, so several gone files have a box each and keep it when
        // others come or go.
        const QString key = QStringLiteral("gone-file-") + file.id;
        keep(key, _part(key, QString::number(file.size) + file.kind + colourKey(QColor::fromRgba(palette.muted)), [&] {
                 return new GoneFileBox(file, QColor::fromRgba(palette.muted), QColor::fromRgba(palette.panelHigh));
             }));
    }
    // 6. Staged pictures.
    if (parts.waitingFile) {
        for (const ChatMessage &m : _messages) {
            // This covers pictures that exist just locally so far; the hook answers the local file
            // belonging to a message, or nothing.
            const IncomingFileRef local = parts.waitingFile(m);
            if (!local || !local->isImage())
                continue;
            const QString key = QStringLiteral("staged-picture-") + QString::number(m.id);
            // The address of the local file object is the fingerprint, so another object for the
            // same message gets a new view, as does a changed width.
            const QString fingerprint = QString::number(quintptr(local.get()), 16) + QString::number(w.content);
            keep(key, _part(key, fingerprint, [&] {
                     // The file's name stands in until the bytes are read, and when they do not decode.
                     QLabel *name = label(local->name(), QString(), _textColour(), 13);
                     name->setAlignment(Qt::AlignCenter);
                     name->setWordWrap(true);
                     auto *view = new IncomingImage(local, name, PictureFit::contain, int(std::ceil(qreal(w.content))),
                                                    w.content, 160);
                     view->setObjectName(key);
                     return view;
                 }));
        }
    }
    // 7. Pictures.
    const QList<ChatFile> pictures = pictureList();
    if (!pictures.isEmpty() && parts.pictures) {
        // The pictures share one widget. One picture more or less, another order or another
        // content width makes that widget new.
        QStringList ids;
        for (const ChatFile &file : pictures)
            ids.append(file.id + (file.gone ? QStringLiteral("!") : QString()));
        keep(QStringLiteral("pictures"),
             _part(QStringLiteral("pictures"), ids.join(QLatin1Char(',')) + QString::number(w.content),
                   [&] { return parts.pictures(pictures, w.content); }));
    }
    // 8. Videos.
    if (parts.video) {
        for (const ChatFile &file : videoList()) {
            const QString key = QStringLiteral("video-") + file.id;
            // The id is already in the key, so the width is left as the sole reason to make a
            // video view again.
            keep(key, _part(key, QString::number(w.content), [&] {
                     // Each video waits behind a gate of its own when it came from a stranger.
                     const auto make = [file, width = w.content]() -> QWidget * {
                         QWidget *view = bubbleParts().video ? bubbleParts().video(file, width, _size(file.size))
                                                             : nullptr;
                         if (view)
                             view->setObjectName(QStringLiteral("video-") + file.id);
                         return view;
                     };
                     return parts.strangerGate ? parts.strangerGate({file}, w.content, make) : make();
                 }));
        }
    }
    // 9. Other files.
    {
        const QList<ChatFile> files = otherFiles();
        for (qsizetype i = 0; i < files.size(); ++i) {
            const ChatFile &file = files.at(i);
            // A file without an id is known by its position, such as file-row-0, so that several
            // of them do not share a key.
            const QString key = QStringLiteral("file-row-") + (file.id.isEmpty() ? QString::number(i) : file.id);
            std::optional<double> progress;
            // With a download mark, the mark follows the file's downloads by itself.
            const bool marked = !file.id.isEmpty() && bool(parts.downloadRing);
            // Without a mark the row shows the progress as it stood at this build. The watch may
            // answer null, and then there is none.
            if (!marked && !file.id.isEmpty() && state._hasDownloads()) {
                if (auto *watched = state.downloads().watch(file.id, state.files()._downloadOrigin(file)))
                    progress = watched->value().fraction();
            }
            FileRow::Look look;
            look.text = _textColour();
            look.ring = _textColour();
            if (palette.isLight())
                look.fill = QColor::fromRgba(own() ? palette.ink : palette.panelHigh);
            else
                look.fill = QColor(0, 0, 0, 51);
            std::function<void()> onOpen;
            // A file without an id cannot be asked for, so its row does not open anything.
            if (!file.id.isEmpty()) {
                QPointer<Bubble> self(this);
                onOpen = [self, file] {
                    if (self && bubbleParts().openFile)
                        bubbleParts().openFile(self, file);
                };
            }
            const QString fingerprint = file.id + file.name + QString::number(file.size)
                                        + (progress ? QString::number(*progress) : QString()) + colourKey(look.text)
                                        + colourKey(look.fill);
            keep(key, _part(key, fingerprint, [&] {
                     // The mark is made inside the lambda, so a reused row does not leave a second
                     // mark without an owner.
                     QWidget *mark = marked ? parts.downloadRing(file, look.ring) : nullptr;
                     auto *view = new FileRow(file, progress, look, onOpen, nullptr, mark);
                     view->setObjectName(key);
                     return view;
                 }));
        }
    }
    // The text part (built before the voice items, which may take the meta row).
    QString textFingerprint;
    QString textKey;
    QWidget *text = _textPart(textFingerprint, textKey);
    const QList<ChatMessage> voices = parts.voice ? voiceList() : QList<ChatMessage>();
    // The meta row appears in one place. With voice items and no text the last voice item carries
    // it; in the other cases it gets a line of its own at the bottom. Either way it belongs to the
    // last segment.
    const bool metaBelow = lastSegment() && (voices.isEmpty() || text);
    // 10. Voice items.
    for (qsizetype i = 0; i < voices.size(); ++i) {
        const ChatMessage &m = voices.at(i);
        const QString key = QStringLiteral("voice-%1-%2").arg(m.botId).arg(m.id);
        const bool carriesMeta = i == voices.size() - 1 && !text && lastSegment();
        QString metaFingerprint;
        QWidget *meta = nullptr;
        if (carriesMeta) {
            meta = _metaRow();
            // The fingerprint must be read before the entry is removed. It becomes part of the
            // voice item's own, so a change in the time, ticks or marks makes that item new.
            metaFingerprint = _parts.value(QStringLiteral("meta-row")).fingerprint;
            // The voice view owns the row from here on: the bubble forgets it.
            _parts.remove(QStringLiteral("meta-row"));
        }
        VoiceView view;
        view.message = m;
        view.own = own();
        view.width = w.voice;
        view.metaRow = meta;
        view.highlight = _inputs.highlight;
        if (hasMenu()) {
            QPointer<Bubble> self(this);
            view.menu = [self](QWidget *, QPoint at) {
                if (self)
                    self->_menu(at, self->joinedText());
            };
        }
        const QString fingerprint = QString::fromUtf8(QJsonDocument(m.toJson()).toJson()) + QString::number(w.voice)
                                    + metaFingerprint + QString::number(bool(view.menu));
        // If the earlier voice view is kept, the lambda does not run and the meta row built above
        // finds no taker.
        QWidget *voice = _part(key, fingerprint, [&] {
            QWidget *made = parts.voice(view);
            if (made)
                made->setObjectName(key);
            return made;
        });
        if (meta && meta->parent() == nullptr)
            delete meta; // the view kept its earlier row
        keep(key, voice);
    }
    // 11. Voice discard button.
    if (voices.size() == 1 && _messages.size() == 1 && parts.voiceOutbox) {
        const ChatMessage &m = voices.first();
        const auto entry = parts.voiceOutbox(m);
        // The button belongs to a voice message in the outbox whose sending is being retried.
        // Whether it can be pressed is its whole fingerprint.
        if (entry && entry->sending && entry->retryActive) {
            const QString key = QStringLiteral("voice-discard-") + QString::number(m.id);
            keep(key, _part(key, QString::number(entry->canDiscard), [&] {
                     auto *button = new QPushButton(doz::tr("Xoá"));
                     button->setObjectName(key);
                     button->setFlat(true);
                     button->setEnabled(entry->canDiscard);
                     QPointer<Bubble> self(this);
                     // The message is copied, because the list it comes from ends with rebuild()
                     // and the click comes later.
                     const ChatMessage message = m;
                     QObject::connect(button, &QPushButton::clicked, button, [self, message] {
                         if (!self || !bubbleParts().discardVoice)
                             return;
                         // The hook answers the function that takes the deletion back. Without one
                         // there is no toast.
                         if (auto undo = bubbleParts().discardVoice(message))
                             undoToast(self, doz::tr("Đã xoá tin thoại chưa gửi"), undo);
                     });
                     return button;
                 }));
        }
    }
    // 12. Via line, at the top of a long message's first segment.
    if (firstSegment() && !single() && !first.via.isEmpty()) {
        const QString via = doz::trf("qua {via}", {{QStringLiteral("via"), first.via}});
        keep(QStringLiteral("via-line"), _part(QStringLiteral("via-line"), via + colourKey(secondary),
                                               [&] { return label(via, QStringLiteral("via-line"), secondary, 11); }));
    }
    // 13. Paragraph spacer between segments.
    {
        bool spacer = false;
        // The text is not needed here, just the flag telling that this segment starts a new
        // paragraph.
        _segmentText(spacer);
        if (spacer) {
            keep(QStringLiteral("paragraph-spacer"), _part(QStringLiteral("paragraph-spacer"), QString(), [] {
                     auto *gap = new QWidget;
                     gap->setObjectName(QStringLiteral("paragraph-spacer"));
                     gap->setFixedHeight(int(std::round(kBodyLine)));
                     return gap;
                 }));
        }
    }
    // 14–15. The text part, or the plan card holding it.
    if (first.card && first.fromBot && _inputs.onOpenPlan && parts.planCard) {
        QPointer<Bubble> self(this);
        // The card's fingerprint holds the whole message, because the rich text's own is a
        // constant and would not show a changed text.
        const QString fingerprint = QString::fromUtf8(QJsonDocument(first.toJson()).toJson()) + textFingerprint;
        if (text)
            _parts.remove(textKey); // the card holds it from here on
        // With its entry removed from _parts, the text is out of reach of the clean-up, which
        // would otherwise delete it inside the card.
        QWidget *card = _part(QStringLiteral("plan-card"), fingerprint, [&] {
            return parts.planCard(
                first,
                [self] {
                    if (self && self->_inputs.onOpenPlan)
                        self->_inputs.onOpenPlan();
                },
                text);
        });
        // Having no parent means that the card did not take this text, as when _part() kept the
        // earlier card. It has no other owner then and must be deleted here.
        if (text && text->parent() == nullptr)
            delete text;
        keep(QStringLiteral("plan-card"), card);
    } else if (text) {
        keep(textKey, text);
    }
    // 16. Link album.
    if (lastSegment() && parts.imageLinks && parts.linkAlbum) {
        const QStringList links = parts.imageLinks(joinedText());
        // A person counts as a stranger here also when the person record is absent or partial.
        // Their links get no album, while own messages do.
        const bool stranger = chat && chat->isPerson
                              && !(chat->person && !chat->person->partial && !chat->person->stranger);
        if (!links.isEmpty() && (own() || !stranger)) {
            keep(QStringLiteral("link-album"),
                 _part(QStringLiteral("link-album"), links.join(QLatin1Char(' ')) + QString::number(w.content),
                       [&] { return parts.linkAlbum(links, w.content); }));
        }
    }
    // 17. Meta row.
    if (metaBelow)
        keep(QStringLiteral("meta-row"), _metaRow());
    // 18. Failed-send row.
    const auto problem = sendProblem();
    if (lastSegment() && problem) {
        keep(QStringLiteral("send-failed-row"), _failedRow(*problem));
        // A rebuild happens often, so a problem is announced once and then remembered. A different
        // text is announced again, and so is the same one after the problem has been gone in
        // between.
        if (_announced != *problem) {
            _announced = *problem;
            // No live regions here: the failure is announced as an alert of its text.
            if (QWidget *row = _parts.value(QStringLiteral("send-failed-row")).widget) {
                if (auto *text = row->findChild<QLabel *>(QStringLiteral("send-problem"))) {
                    QAccessibleEvent alert(text, QAccessible::Alert);
                    QAccessible::updateAccessibility(&alert);
                }
            }
        }
    } else {
        _announced.clear();
    }
    // 19. The bot's buttons, under the frame.
    _buttonsBelow();

    // Children that left the column go.
    QSet<QString> shown;
    for (const auto &entry : std::as_const(next))
        shown.insert(entry.first);
    // This must come after the last keep(): a part that is not in the list by now is deleted with
    // its entry. An entry whose widget is already gone does no harm, since deleting null does
    // nothing.
    for (auto it = _parts.begin(); it != _parts.end();) {
        if (!shown.contains(it.key())) {
            delete it->widget.data();
            it = _parts.erase(it);
        } else {
            ++it;
        }
    }
    // The previous order may still name widgets that were just deleted, so it is replaced before
    // _place() walks through it.
    _order.clear();
    for (const auto &entry : std::as_const(next))
        _order.append(entry.second);

    // The frame.
    BubbleFrame::Look look;
    look.fill = QColor::fromRgba(own() ? palette.mineBubble : palette.theirBubble);
    look.radii = radii();
    look.segment = !single();
    look.firstPiece = firstSegment();
    look.lastPiece = lastSegment();
    // Segments get no shadow, as it would fall on the piece that follows them without a gap.
    if (palette.isLight() && single())
        look.shadow = QColor::fromRgba(palette.shadow);
    if (palette.isLight() && !own())
        look.outline = QColor::fromRgba(palette.theirLine);
    look.flashColour = QColor::fromRgba(palette.teal);
    _frame->setLook(look);
    FlashOutline::setRowFlash(this, _inputs.flash);
    _place();
}

// Deleting the items taken out of a layout leaves their widgets alive, so the column and the row
// can be emptied and filled again in the new order on every call.
void Bubble::_place()
{
    // The column in its order, the frame on its sender's side.
    while (_columnLayout->count() > 0)
        delete _columnLayout->takeAt(0);
    const bool mine = own();
    for (QWidget *child : std::as_const(_order)) {
        // An empty alignment lets a part fill the width of the column; the meta row keeps its own
        // size at the right.
        Qt::Alignment align = Qt::Alignment();
        if (child->objectName() == QLatin1String("meta-row"))
            align = Qt::AlignRight;
        _columnLayout->addWidget(child, 0, align);
        child->show();
    }
    while (_row->count() > 0)
        delete _row->takeAt(0);
    const BubbleWidths w = widths();
    // Segments of one message meet without a gap; a single bubble keeps room for its shadow.
    _row->setContentsMargins(0, 0, 0, single() ? BubbleFrame::kShadowReach : 0);
    // A single bubble shrinks to its content, up to the maximum. Segments have the full width
    // whatever they hold, so the edges of a divided message line up.
    if (single()) {
        _frame->setMinimumWidth(0);
        _frame->setMaximumWidth(w.maxBubble);
    } else {
        _frame->setFixedWidth(w.maxBubble);
    }
    // The stretch takes the free space: before the frame it moves an own bubble to the right,
    // after it the partner's stays at the left.
    if (mine)
        _row->addStretch(1);
    if (QWidget *below = _below.widget) {
        // The button rows stand under the frame, on the same side.
        auto *stack = new QVBoxLayout;
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(kBelowGap);
        const Qt::Alignment side = mine ? Qt::AlignRight : Qt::AlignLeft;
        stack->addWidget(_frame, 0, side);
        stack->addWidget(below, 0, side);
        below->show();
        _row->addLayout(stack);
    } else {
        _row->addWidget(_frame, 0, Qt::AlignTop);
    }
    if (!mine)
        _row->addStretch(1);
    _frame->raiseOverlay();
    _withMenu();
    // The width this layout was made for is noted, so that the resize events it causes find it
    // unchanged and do not start another rebuild.
    _lastWidth = w.maxBubble;
    updateGeometry();
    update();
}

void Bubble::paintEvent(QPaintEvent *)
{
    // The frame is hidden while a room line takes its place, and a hidden frame casts no shadow.
    if (!_frame->isVisible())
        return;
    QPainter painter(this);
    // The shadow is painted on the bubble, around and beneath the frame, which is a child and
    // draws over it.
    _frame->paintShadow(painter, _frame->geometry());
}

void Bubble::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Just a change of the resulting bubble width counts. Going from a window of 1000 to one of
    // 1100 leaves it at 760, and nothing is rebuilt.
    if (widths().maxBubble != _lastWidth)
        rebuild();
}

bool Bubble::event(QEvent *event)
{
    // A new parent can mean another window. The value -1 matches no real width, the smallest being
    // 260, so the next show or resize rebuilds. With a width given in the inputs the window does
    // not matter.
    if (event->type() == QEvent::ParentChange && !_inputs.windowWidth)
        _lastWidth = -1;
    // The rebuild comes before the base class handles the event, so the parts already fit the
    // window when the bubble appears.
    if (event->type() == QEvent::Show && widths().maxBubble != _lastWidth)
        rebuild();
    return QWidget::event(event);
}

} // namespace doz
