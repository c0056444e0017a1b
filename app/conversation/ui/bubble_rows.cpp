/*
 * Shows a conversation's rows as real widgets placed over the list's viewport. BubbleRowPainter
 * keeps a MessageRowHost for each row key: heightOf creates, fills and measures it, paint puts it
 * in place and shows it, and released gives it up. Filling derives RowFacts and BubbleInputs from
 * the row, with a fingerprint that lets the host skip equal content; a host rebuilds its widgets
 * only when their shape changes. Segments of a split message pass through a keeper that holds
 * their hosts while off screen. rowsChanged must come first, since it sets the lookups and read
 * marks the others use.
 */
#include "conversation/ui/bubble_rows.h"

#include "appearance/doz_palette.h"
#include "avatars/ui/avatar.h"
#include "conversation/ui/marks.h"
#include "conversation/ui/message_rows.h"
#include "models/chat_summary.h"
#include "state/chats_state.h"
#include "state/typing_state.h"
#include "state/state.h"
#include "ui/first_message_paint.h"
#include "l10n/l10n.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

constexpr int kAvatar = 32;
constexpr int kAvatarGap = 8;
constexpr int kAvatarBelow = 4;

// The comma keeps different lists apart: 1 and 23 give "1,23", while 12 and 3 give "12,3".
QString idsOf(const QList<ChatMessage> &messages)
{
    QStringList ids;
    for (const ChatMessage &m : messages)
        ids.append(QString::number(m.id));
    return ids.join(QLatin1Char(','));
}

// A message that vanishes while the rest of its row stays: its bubble, faded and cut to the
// factor of its height from the top, taking no pointer input.
class VanishingPart : public QWidget {
public:
    // Takes the bubble as its child, so the two are destroyed together. There is no layout inside:
    // resizeEvent places the child by hand.
    VanishingPart(QWidget *child, QWidget *parent) : QWidget(parent), _child(child)
    {
        child->setParent(this);
        _fade = new QGraphicsOpacityEffect(this);
        setGraphicsEffect(_fade);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    void setFactor(double factor)
    {
        // An unchanged factor would only cost another layout pass.
        if (factor == _factor)
            return;
        _factor = factor;
        _fade->setOpacity(factor);
        updateGeometry();
    }
    bool hasHeightForWidth() const override { return true; }
    // A bubble naturally 80 px high at factor 0.25 asks for 20 px.
    int heightForWidth(int width) const override { return int(std::lround(_natural(width) * _factor)); }
    QSize sizeHint() const override
    {
        const QSize natural = _child->sizeHint();
        return {natural.width(), int(std::lround(natural.height() * _factor))};
    }
    // A minimum of zero lets the row shrink this part to nothing as the factor falls.
    QSize minimumSizeHint() const override { return {0, 0}; }

protected:
    // The child keeps its full natural height, so a lower part cuts it off at the bottom instead
    // of squeezing it.
    void resizeEvent(QResizeEvent *) override { _child->setGeometry(0, 0, width(), _natural(width())); }

private:
    int _natural(int width) const
    {
        return _child->hasHeightForWidth() ? _child->heightForWidth(width) : _child->sizeHint().height();
    }

    QWidget *_child;
    QGraphicsOpacityEffect *_fade = nullptr;
    double _factor = 1;
};

} // namespace

// ---- MessageRowHost ------------------------------------------------------------------------------

MessageRowHost::MessageRowHost(QWidget *parent) : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // A host may be made only to be measured, so it stays hidden until paint has given it a place.
    hide();
}

// Works in three steps, from cheap to costly: it updates the fading parts, returns if the
// fingerprint is the same, and then either hands new inputs to the existing bubble or, for another
// shape, builds the widgets afresh.
void MessageRowHost::present(const MessageRow &row, const RowFacts &facts, BubbleInputs inputs,
                             const QString &fingerprint)
{
    // Runs before the fingerprint test because the shape names only the ids of vanishing messages,
    // not their factors, so a fading step alone may leave the print equal. The cast holds because
    // _parts is filled only with VanishingPart.
    for (auto it = facts.vanishing.cbegin(); it != facts.vanishing.cend(); ++it)
        if (auto *part = static_cast<VanishingPart *>(_parts.value(it.key()).data()))
            part->setFactor(it.value());
    if (fingerprint == _fingerprint && (_bubble || _start))
        return;
    // The bubble shows the messages that stay; each vanishing one gets its own below them.
    QList<ChatMessage> vanishing;
    // With messages 4, 5 and 6 in the row and 5 vanishing, the bubble keeps 4 and 6, and 5 gets a
    // part of its own.
    if (!facts.vanishing.isEmpty()) {
        QList<ChatMessage> staying;
        for (const ChatMessage &m : inputs.group)
            (facts.vanishing.contains(m.id) ? vanishing : staying).append(m);
        inputs.group = staying;
    }
    _fingerprint = fingerprint;
    const QString shape = shapeOf(facts);
    if (shape != _shape) {
        _shape = shape;
        // Another widget tree: start over.
        for (QWidget *child : findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
            // deleteLater acts only when the event loop gets to it, so the old widgets are hidden
            // now to keep them from showing through the new ones.
            child->hide();
            child->deleteLater();
        }
        // A widget accepts one layout only; a new one would be refused while the old one is set.
        delete layout();
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        // The old widgets still exist until their deferred deletion, so the guarded pointers would
        // not be null by themselves yet.
        _bubble.clear();
        _start.clear();
        _avatar.clear();
        _hint.clear();
        _parts.clear();
        QWidget *content = nullptr;
        const ChatMessage &first = row.messages.first();
        if (facts.start) {
            // The chat's own start command, in place of a bubble.
            auto *mark = new StartedMark({facts.partner, first, std::nullopt}, this);
            mark->setObjectName(QStringLiteral("started-%1").arg(first.id));
            _start = mark;
            content = mark;
        } else if (!vanishing.isEmpty()) {
            content = new QWidget(this);
            auto *stack = new QVBoxLayout(content);
            stack->setContentsMargins(0, 0, 0, 0);
            stack->setSpacing(0);
            for (const ChatMessage &m : vanishing) {
                // Each part copies the row's inputs and narrows them to its one message, which is
                // why the inputs are moved into the main bubble only after this loop.
                BubbleInputs own = inputs;
                own.group = {m};
                auto *part = new VanishingPart(new Bubble(std::move(own)), content);
                part->setObjectName(QStringLiteral("vanishing-%1").arg(m.id));
                part->setFactor(facts.vanishing.value(m.id, 1));
                _parts.insert(m.id, part);
            }
            _bubble = new Bubble(std::move(inputs), content);
            ++_bubblesMade;
            stack->addWidget(traceFirstMessagePaint(_bubble));
            for (const QPointer<QWidget> &part : std::as_const(_parts))
                stack->addWidget(part);
        } else {
            _bubble = new Bubble(std::move(inputs), this);
            ++_bubblesMade;
            content = traceFirstMessagePaint(_bubble);
            content->setParent(this);
        }
        auto *line = new QHBoxLayout;
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(0);
        if (facts.sender) {
            if (facts.avatarShown) {
                auto *avatar = new Avatar(facts.sender->id, facts.sender->name, facts.sender->avatar, kAvatar, false,
                                          true, this);
                avatar->setObjectName(QStringLiteral("writer-%1").arg(row.messages.last().id));
                _avatar = avatar;
                auto *slot = new QVBoxLayout;
                slot->setContentsMargins(0, 0, kAvatarGap, kAvatarBelow);
                // The stretch pushes the avatar down to the end of the row, kAvatarBelow above its
                // edge.
                slot->addStretch(1);
                slot->addWidget(avatar);
                line->addLayout(slot);
            } else {
                // Leaves 32 + 8 = 40 px free, the width of the avatar's slot, so the bubbles of
                // one writer stay in line.
                line->addSpacing(kAvatar + kAvatarGap);
            }
        }
        line->addWidget(content, 1);
        column->addLayout(line);
        if (facts.needsUpdateHint) {
            auto *hint = new QLabel(doz::tr("Bạn ấy cần cập nhật DOZ Chat để đọc"), this);
            hint->setObjectName(QStringLiteral("needs-update-hint"));
            hint->setAlignment(Qt::AlignRight);
            QFont font = hint->font();
            font.setPixelSize(11);
            hint->setFont(font);
            QPalette palette = hint->palette();
            palette.setColor(QPalette::WindowText, QColor::fromRgba(DozPalette::current().muted));
            hint->setPalette(palette);
            _hint = hint;
            column->addWidget(hint);
        }
        // The new widgets were given the inputs when they were made, and those may have been moved
        // from by now.
        return;
    }
    // The same shape needs no new widgets: the bubble or mark that is there takes over the new
    // inputs.
    if (_bubble)
        _bubble->setInputs(std::move(inputs));
    else if (auto *mark = qobject_cast<StartedMark *>(_start.data()))
        mark->setInputs({facts.partner, row.messages.first(), std::nullopt});
}

// Names the widgets a row consists of, so that equal strings mean the same tree. A shown avatar of
// writer 9 and vanishing message 5, with no start mark or hint, give "0|1|9|0|v5". avatarShown
// must be set only together with a sender, whose id is read here.
QString MessageRowHost::shapeOf(const RowFacts &facts)
{
    QString shape = QStringLiteral("%1|%2|%3|%4")
                        .arg(facts.start)
                        .arg(facts.sender.has_value())
                        .arg(facts.avatarShown ? facts.sender->id : 0)
                        .arg(facts.needsUpdateHint);
    for (auto it = facts.vanishing.cbegin(); it != facts.vanishing.cend(); ++it)
        shape += QStringLiteral("|v%1").arg(it.key());
    return shape;
}

// Activating the layout first brings in changes made since the last pass. The result is at least
// 1, so no row has a height of zero.
int MessageRowHost::heightFor(int width) const
{
    QLayout *column = layout();
    column->activate();
    if (column->hasHeightForWidth())
        return std::max(1, column->totalHeightForWidth(width));
    return std::max(1, column->totalSizeHint().height());
}

// ---- BubbleRowPainter ----------------------------------------------------------------------------

BubbleRowPainter::BubbleRowPainter(AppState &state, qint64 chatId, QWidget *viewport,
                                   std::shared_ptr<RowActions> actions)
    : _state(state), _chatId(chatId), _viewport(viewport),
      _actions(actions ? std::move(actions) : std::make_shared<RowActions>())
{
}

// The hosts are children of the viewport, which would otherwise keep them after the painter has
// gone.
BubbleRowPainter::~BubbleRowPainter()
{
    delete _typingHost.data();
    for (auto &[key, host] : _hosts)
        delete host.data();
    for (MessageRowHost *host : _segmentBubbles.widgets())
        delete host;
}

void BubbleRowPainter::rowsChanged(const QList<MessageRow> &rows, const RowLookups &lookups)
{
    // What every row needs, once per change of the rows; a change that left the rows as they were
    // costs nothing per message.
    const bool same = _rows.isSharedWith(rows) && _rows.size() == rows.size();
    // Assigned only after the comparison above: from here on both lists share their data and would
    // look the same in any case.
    _rows = rows;
    // Kept by address, so the lookups have to stay alive for as long as rows are measured, painted
    // or filled.
    _lookups = &lookups;
    if (!same)
        _pruneSegments(_rows);
    const ChatBots &bots = _state.chatsState().bots();
    const auto bot = bots.constFind(_chatId);
    _group = isGroupChat(_chatId);
    _needsUpdate = bot != bots.cend() && bot->person && bot->person->needsUpdate;
    _peerRead = _state.chatsState().peerReadId(_chatId);
    if (!same) {
        // Searches backwards for the newest own message that has been sent: with own 10, own but
        // pending 11 and the partner's 12, the result is 10. It stays 0 when there is none. The
        // break leaves the inner loop only; the outer one stops through its condition.
        _lastOwnId = 0;
        for (auto it = _rows.crbegin(); it != _rows.crend() && _lastOwnId == 0; ++it)
            for (auto m = it->messages.crbegin(); m != it->messages.crend(); ++m)
                if (!m->fromBot && !m->pending) {
                    _lastOwnId = m->id;
                    break;
                }
    }
    if (_typing)
        _typing->setInputs(_typingInputs());
    // Hosts that exist already are refreshed at once, as paint does not fill them again. A key
    // that is no longer among the rows is passed over here.
    for (auto &[key, host] : _hosts) {
        const int position = _lookups ? _lookups->positionOf(key) : -1;
        if (host && position >= 0 && position < _rows.size())
            _fill(host.data(), _rows[position]);
    }
}

// Derives what depends on a row's neighbours and its chat instead of on its messages alone. It
// reads the members rowsChanged sets; without lookups it reports no start, unit or vanishing
// message.
RowFacts BubbleRowPainter::_factsOf(const MessageRow &row) const
{
    RowFacts facts;
    const ChatMessage &first = row.messages.first();
    facts.start = _lookups && _lookups->isStart(row);
    if (facts.start) {
        const auto &bots = _state.chatsState().bots();
        const auto partner = bots.constFind(_chatId);
        if (partner != bots.cend())
            facts.partner = *partner;
    }
    facts.unit = _lookups ? _lookups->unitOf(row) : QList<qint64>();
    // Only others' messages in a group carry a writer, so a row outside groups has no name, avatar
    // or space for one.
    if (_group && first.fromBot && first.from)
        facts.sender = first.from;
    // The avatar stands once, beside the last row of a run by the same writer: of three rows in a
    // row by writer 5, only the third shows it. A split message can show it only at its last
    // segment.
    if (facts.sender && row.segment == row.segmentCount - 1) {
        // The next group: the first row after this one that holds other messages.
        const int position = _lookups ? _lookups->positionOf(row.key()) : -1;
        const MessageRow *next = nullptr;
        // Rows with the same first message are further segments and are passed over. A row that is
        // not found has no next one, so its avatar is shown.
        for (int i = position + 1; position >= 0 && i < _rows.size(); ++i)
            if (_rows[i].messages.first().id != first.id) {
                next = &_rows[i];
                break;
            }
        facts.avatarShown = !next || !next->messages.first().fromBot || !next->messages.first().from
                            || next->messages.first().from->id != facts.sender->id;
    }
    // Only the row with the newest own sent message carries the hint, so it moves down as the user
    // writes on.
    facts.needsUpdateHint = _needsUpdate && _lastOwnId != 0 && row.holds(_lastOwnId);
    // Parts are for rows of several messages; a message alone in its row is not split off.
    if (_lookups && row.messages.size() > 1)
        for (const ChatMessage &m : row.messages)
            if (const std::optional<double> factor = _lookups->vanishingOf(m.id))
                facts.vanishing.insert(m.id, *factor);
    return facts;
}

// Sets a callback only where the actions offer it, since the bubble's menu takes a missing
// callback to mean no entry. The callbacks share ownership of the actions, so they do not depend
// on the painter staying alive.
BubbleInputs BubbleRowPainter::_inputsOf(const MessageRow &row, const RowFacts &facts) const
{
    BubbleInputs inputs;
    inputs.state = &_state;
    inputs.group = row.messages;
    inputs.segment = row.segment;
    inputs.segmentCount = row.segmentCount;
    const qint64 last = row.messages.last().id;
    // The last message speaks for the whole row: with a peer read mark of 20, a row of 18 to 20 is
    // read and one of 20 and 21 is not.
    inputs.read = last <= _peerRead;
    inputs.answeredAfter = last < _lastOwnId;
    if (facts.sender)
        inputs.senderName = facts.sender->name;
    inputs.firstSeen = _firstSeen(QStringLiteral("%1:%2").arg(_chatId).arg(last), QDateTime::currentDateTime());
    const ChatMessage first = row.messages.first();
    using Action = RowActions::Action;
    // _actions is never null, as the constructor puts an empty RowActions in place of a missing
    // one.
    if (_actions->offers(Action::lightFor))
        inputs.highlight = _actions->lightFor(row.messages);
    if (_actions->offers(Action::tokens))
        inputs.tokens = _tokensFor(first);
    if (_actions->offers(Action::picked))
        inputs.chosenData = _actions->picked(last);
    if (_actions->offers(Action::choose))
        inputs.onChoose = [actions = _actions](const ChatMessage &m, const ChatButton &b) { actions->choose(m, b); };
    // For a window of 3, 4 and 5 and a choice in message 3, the later messages are 4 and 5. They
    // stay empty if the message is not in the window.
    if (row.messages.last().choice) {
        // An answer panel reads what was said after its message.
        bool after = false;
        for (const ChatMessage &m : _state.chatsState().window(_chatId))
            if (after)
                inputs.laterMessages.append(m);
            else
                after = m.id == last;
    }
    if (_actions->offers(Action::reply))
        inputs.onReply = [actions = _actions](const ChatMessage &m) { actions->reply(m); };
    if (_actions->offers(Action::edit) && !_group)
        inputs.onEdit = [actions = _actions](const ChatMessage &m) { actions->edit(m); };
    if (_actions->offers(Action::jumpTo))
        inputs.onQuoteTap = [actions = _actions](qint64 id) { actions->jumpTo(id); };
    if (_actions->offers(Action::openSource))
        inputs.onOpenSource = [actions = _actions](const SavedFrom &from) { actions->openSource(from); };
    // Hands over the whole unit with the row's first message and segment, all captured as they are
    // now.
    if (_actions->offers(Action::select)) {
        const QList<qint64> unit = facts.unit;
        const int seg = row.segment;
        inputs.onSelect = [actions = _actions, unit, id = first.id, seg] { actions->select(unit, id, seg); };
    }
    std::optional<PinEntry> pinned = _actions->offers(Action::pins) ? _actions->pinnedIn(row.messages) : std::nullopt;
    inputs.pinned = pinned.has_value();
    inputs.remembered = pinned && pinned->remember;
    inputs.canPin = _actions->offers(Action::pins) && _actions->canPin();
    if (_actions->offers(Action::pins)) {
        // The window's current copy of the row's first message.
        ChatMessage latest = first;
        // If the window no longer holds the message, the row's own copy is used.
        for (const ChatMessage &m : _state.chatsState().window(_chatId))
            if (m.id == first.id)
                latest = m;
        inputs.onPin = [actions = _actions, latest] { actions->pin(latest); };
    }
    // The pin may sit on another message than the first: in a row of 7 and 8 with 8 pinned, 8 is
    // the one to unpin.
    if (_actions->offers(Action::pins))
        inputs.onUnpin = [actions = _actions, id = pinned ? pinned->messageId : first.id] { actions->unpin(id); };
    // Needs an existing pin, and acts on the message that is pinned, in the window's current copy
    // where there is one.
    if (pinned && _actions->offers(Action::remember) && _actions->rememberApplies()) {
        ChatMessage target = first;
        for (const ChatMessage &m : _state.chatsState().window(_chatId))
            if (m.id == pinned->messageId)
                target = m;
        inputs.onRemember = [actions = _actions, target](bool on) { actions->remember(target, on); };
    }
    // Deleting covers the row's whole unit, not just the messages this row shows, and takes the
    // copies the window holds now. Saving is given the same list.
    if (_actions->offers(Action::remove)) {
        QList<ChatMessage> messages;
        const QList<ChatMessage> window = _state.chatsState().window(_chatId);
        for (const ChatMessage &m : window)
            if (facts.unit.contains(m.id))
                messages.append(m);
        inputs.onDelete = [actions = _actions, messages] { actions->remove(messages); };
        if (_actions->offers(Action::save))
            inputs.onSave = [actions = _actions, messages] { return actions->save(messages); };
    }
    return inputs;
}

// Names what a row's measured height can depend on, so anything new that changes the height has to
// be added here. The fingerprint in _fill starts from it as well.
QString BubbleRowPainter::measureStamp(const MessageRow &row) const
{
    const RowFacts facts = _factsOf(row);
    // A pin shows in the meta row and changes the menu.
    const bool pins = _actions->offers(RowActions::Action::pins);
    const std::optional<PinEntry> pinned = pins ? _actions->pinnedIn(row.messages) : std::nullopt;
    // 0 stands for no pin, 1 for a pin and 2 for a pin that is also remembered.
    const int pin = pinned ? (pinned->remember ? 2 : 1) : 0;
    return MessageRowPainter::measureStamp(row)
           + QStringLiteral("|%1|%2|%3|%4|%5|%6%7")
                 .arg(idsOf(row.messages))
                 .arg(row.segmentCount)
                 .arg(facts.avatarShown)
                 .arg(facts.needsUpdateHint)
                 .arg(facts.start)
                 .arg(pin)
                 .arg(pins && _actions->canPin())
           + (_actions->offers(RowActions::Action::selectionRow) ? _actions->selectionStamp() : QString());
}

// Brings a host up to date with its row. Calling it again with nothing changed is cheap, because
// present or the segment keeper then finds equal content and leaves the widgets alone.
void BubbleRowPainter::_fill(MessageRowHost *host, const MessageRow &row) const
{
    const RowFacts facts = _factsOf(row);
    const qint64 last = row.messages.last().id;
    // What the bubble shows of the row; equal prints keep the bubble as it is.
    QString fingerprint = measureStamp(row);
    // Added to the measuring stamp so that a message being sent, a new reaction or another file
    // refreshes the bubble.
    for (const ChatMessage &m : row.messages)
        fingerprint += QStringLiteral("|%1%2%3").arg(m.pending).arg(m.reaction).arg(m.file ? m.file->id : QString());
    // Read and answered marks count too, so a row is refreshed when the partner reads it or the
    // user writes after it.
    fingerprint += QStringLiteral("|%1|%2").arg(last <= _peerRead).arg(last < _lastOwnId);
    BubbleInputs inputs = _inputsOf(row, facts);
    // Segments are compared by their own stamp and kept beyond the screen; other rows rely on the
    // fingerprint alone.
    if (row.segmentCount > 1) {
        _reuseSegment(host, row, facts, std::move(inputs), fingerprint);
    } else {
        // What the row passes besides its messages.
        fingerprint += QLatin1Char('|') + MessageRowHost::shapeOf(facts);
        // Both the words and the current mark count, so moving from one search hit to the next
        // updates the bubble.
        if (inputs.highlight)
            fingerprint += QStringLiteral("|h%1%2")
                               .arg(inputs.highlight->words().join(QLatin1Char(' ')))
                               .arg(inputs.highlight->current());
        if (inputs.chosenData)
            fingerprint += QStringLiteral("|c") + *inputs.chosenData;
        for (const ChatMessage &m : inputs.laterMessages)
            fingerprint += QStringLiteral("|l%1").arg(m.id);
        host->present(row, facts, std::move(inputs), fingerprint);
    }
    // The start mark takes no part in selection. Other rows are told on each fill, even when their
    // content stayed the same.
    if (_actions->offers(RowActions::Action::selectionRow) && !facts.start)
        _actions->selectionRow(*host, row, facts.unit);
}

void BubbleRowPainter::_reuseSegment(MessageRowHost *host, const MessageRow &row, const RowFacts &facts,
                                     BubbleInputs inputs, const QString &fingerprint) const
{
    const SegmentKeeper<MessageRowHost>::Key key(row.messages.first().id, row.segment);
    // Has to be taken before the inputs are moved into the host.
    SegmentStamp stamp = _segmentStamp(inputs);
    const QString shape = MessageRowHost::shapeOf(facts);
    // The kept widget must be this very host and already have content; a new, empty host is built
    // even if the stamps agree.
    if (_segmentBubbles.reuse(key, stamp, shape) == host && (host->bubble() || host->startMark()))
        return; // the segment looks as it did: nothing is built again
    ++_segmentBuilds;
    // The running number makes each fingerprint new, so the host's own test for an equal print
    // cannot skip a build the stamp asked for.
    host->present(row, facts, std::move(inputs), fingerprint + QStringLiteral("|s%1").arg(_segmentBuilds));
    _segmentBubbles.keep(key, std::move(stamp), shape, host);
}

void BubbleRowPainter::_pruneSegments(const QList<MessageRow> &rows)
{
    for (MessageRowHost *host : _segmentBubbles.prune(rows)) {
        // A host still on screen belongs to its row; the others go.
        const bool shown = std::any_of(_hosts.cbegin(), _hosts.cend(),
                                       [host](const auto &entry) { return entry.second.data() == host; });
        if (!shown) {
            host->hide();
            host->deleteLater();
        }
    }
}

// Finds or makes the row's host and fills it in either case. An entry may be there with its widget
// already destroyed, which counts as having none.
MessageRowHost *BubbleRowPainter::_host(const MessageRow &row) const
{
    const QString key = row.key();
    auto found = _hosts.find(key);
    if (found == _hosts.end() || !found->second) {
        // A segment row that went off screen comes back with the row kept for it.
        MessageRowHost *kept = row.segmentCount > 1 && !row.messages.isEmpty()
                                   ? _segmentBubbles.widget({row.messages.first().id, row.segment})
                                   : nullptr;
        found =
            _hosts.insert_or_assign(key, QPointer<MessageRowHost>(kept ? kept : new MessageRowHost(_viewport))).first;
    }
    // Repeated for a found host too, since the row may have changed since its last fill.
    _fill(found->second.data(), row);
    return found->second.data();
}

// Measuring needs the real widget, so this is where a row's host normally comes into being, still
// hidden. Without a viewport or messages the base class measures the row instead.
int BubbleRowPainter::heightOf(const MessageRow &row, int width) const
{
    if (!_viewport || row.messages.isEmpty())
        return MessageRowPainter::heightOf(row, width);
    MessageRowHost *host = _host(row);
    return host->heightFor(width);
}

// Draws nothing with the painter: the host is a child widget and paints itself once it is placed
// and shown. A host that exists is not filled here, so its content comes from heightOf or
// rowsChanged.
void BubbleRowPainter::paint(QPainter &, const QRect &rect, const MessageRow &row, const RowPaint &paint) const
{
    if (!_viewport || row.messages.isEmpty())
        return;
    const auto found = _hosts.find(row.key());
    MessageRowHost *host = found != _hosts.end() && found->second ? found->second.data() : _host(row);
    if (host->geometry() != rect)
        host->setGeometry(rect);
    FlashOutline::setRowFlash(host, paint.flashOpacity);
    if (host->bubble())
        host->bubble()->setFlash(paint.flashOpacity);
    if (!host->isVisible())
        host->QWidget::show();
}

// Commands are looked up with the message they stand in, so that callback keeps a copy of it.
MessageTokens BubbleRowPainter::_tokensFor(const ChatMessage &message) const
{
    MessageTokens tokens;
    tokens.openMention = [actions = _actions](const QString &username) { actions->mention(username); };
    tokens.commandFor = [actions = _actions, message](const QString &command, const std::optional<QString> &bot) {
        return actions->commandFor(message, command, bot);
    };
    tokens.send = [actions = _actions](const QString &text) { actions->send(text); };
    return tokens;
}

TypingBubble::Inputs BubbleRowPainter::_typingInputs() const
{
    const TypingState &typing = _state.typing();
    TypingBubble::Inputs inputs;
    inputs.kind = typing.typingKind(_chatId);
    inputs.status = typing.workStatus(_chatId);
    inputs.since = typing.workingSince(_chatId);
    inputs.jobs = typing.workJobs(_chatId);
    inputs.running = typing.turnRunning(_chatId);
    if (_actions->offers(RowActions::Action::openJob))
        inputs.onJob = [actions = _actions](const WorkJob &job) { actions->openJob(job); };
    return inputs;
}

// Built on first use and then reused until released drops it; it stays hidden until paintTyping
// has placed it.
QWidget *BubbleRowPainter::_typingRow() const
{
    if (!_typingHost) {
        // The typing bubble stands on the others' side of the list.
        auto *host = new QWidget(_viewport);
        host->setObjectName(QStringLiteral("typing-row"));
        auto *line = new QHBoxLayout(host);
        line->setContentsMargins(0, 4, 0, 4);
        line->setSpacing(0);
        _typing = new TypingBubble(_typingInputs(), host);
        line->addWidget(_typing, 1, Qt::AlignLeft | Qt::AlignBottom);
        line->addStretch(0);
        host->hide();
        _typingHost = host;
    }
    return _typingHost;
}

int BubbleRowPainter::typingHeight() const
{
    if (!_viewport)
        return MessageRowPainter::typingHeight();
    QWidget *host = _typingRow();
    QLayout *line = host->layout();
    line->activate();
    // A viewport not laid out yet can be 0 wide, and the layout is never asked about less than 1
    // px.
    const int width = std::max(1, _viewport->width());
    return std::max(1, line->hasHeightForWidth() ? line->totalHeightForWidth(width) : line->totalSizeHint().height());
}

void BubbleRowPainter::paintTyping(QPainter &, const QRect &rect, const RowPaint &) const
{
    if (!_viewport)
        return;
    QWidget *host = _typingRow();
    // Moves the row only when its place has changed, as paint does for the message hosts.
    if (host->geometry() != rect)
        host->setGeometry(rect);
    if (!host->isVisible())
        host->show();
}

// With no start time, no running turn and no jobs this is "|0|0". The status text is added only
// while a turn runs, so a change of it at other times causes no new measuring.
QString BubbleRowPainter::typingStamp() const
{
    // What the bubble's height follows: its mode, status line and jobs (times keep one line).
    const TypingBubble::Inputs inputs = _typingInputs();
    QStringList parts{QString::number(inputs.since.has_value()), QString::number(inputs.running)};
    if (inputs.running)
        parts.append(inputs.status);
    for (const WorkJob &job : inputs.jobs)
        parts.append(job.title + QLatin1Char('/') + job.status + QLatin1Char('/')
                     + QString::number(job.startedAt.has_value()));
    return QLatin1Char('|') + parts.join(QLatin1Char('|'));
}

// The counterpart of _host and _typingRow: afterwards the key has no entry, and asking for the row
// again makes or fetches a widget.
void BubbleRowPainter::released(const QString &key)
{
    if (key == QLatin1String("typing")) {
        if (_typingHost) {
            _typingHost->hide();
            _typingHost->deleteLater();
        }
        // Cleared by hand because the deferred deletion leaves the pointers set for now, and
        // _typingRow would go on using a widget about to vanish.
        _typingHost.clear();
        _typing.clear();
        return;
    }
    const auto found = _hosts.find(key);
    if (found == _hosts.end())
        return;
    // Dropped while the view paints or tells of it: delete later. A kept segment row only hides
    // until it is built again or pruned.
    if (MessageRowHost *host = found->second.data()) {
        host->hide();
        if (!_segmentBubbles.widgets().contains(host))
            host->deleteLater();
    }
    // Goes for kept segments as well; _host gets those back from the keeper by message id and
    // segment.
    _hosts.erase(found);
}

// Only looks: unlike _host it makes and fills nothing, and it gives null for an unknown key or a
// destroyed host.
MessageRowHost *BubbleRowPainter::hostOf(const QString &key) const
{
    const auto found = _hosts.find(key);
    return found == _hosts.end() ? nullptr : found->second.data();
}

} // namespace doz
