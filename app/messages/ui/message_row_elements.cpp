/*
 * Keeps one element per row of a chat and answers hit tests, taps, holds and menus from it.
 * rowsChanged brings the rows and lookups that later calls read; an element is then found by row
 * key and rebuilt when its facts, its content or its media no longer match. A released element
 * waits in a side map until the frame ends, so a row that returns within the frame keeps it. Code
 * scroll offsets and copied marks live outside the elements and are put back after a rebuild. A
 * menu carries just a key and a value, and choose looks the row up again when the choice runs.
 */
#include "messages/ui/message_row_elements.h"

#include "messages/ui/message_row_painter.h"
#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "choices/ui/choice_panel.h"
#include "messages/ui/bubble_look.h"
#include "widgets/bubble_icons.h"
#include "widgets/open_link.h"
#include "messages/ui/marks.h"
#include "messages/ui/message_row_actions.h"
#include "messages/ui/message_row_element.h"
#include "messages/ui/message_rows.h"
#include "messages/ui/pictures.h"
#include "files/ui/download_actions.h"
#include "share/ui/message_share.h"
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
#include "state/voice_state.h"
#include "voice/voice_player.h"
#include "messages/ui/joined_bubble.h"
#include "widgets/frame_clock.h"
#include "widgets/controls/dialogs.h"
#include "media/ui/picture_viewer.h"
#include "messages/ui/rich_text.h"
#include "messages/ui/seen_by_sheet.h"
#include "state/sends_state.h"
#include <QAction>
#include <QCursor>
#include <QFont>
#include <QMenu>
#include <QMetaObject>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QWheelEvent>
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
#include <utility>

namespace doz {

namespace {

// How long a copy mark reads "Đã chép".
constexpr qint64 kCodeCopiedMs = 2000;

} // namespace

ElementRowPainter::ElementRowPainter(AppState &state, qint64 chatId, QWidget *viewport, QObject *parent)
    : QObject(parent), _state(state), _chatId(chatId), _viewport(viewport), _group(isGroupChat(chatId)),
      _media(new RowMedia(state, chatId, viewport, this))
{
    // Worked out here as well as in rowsChanged, so facts asked for before the first rows arrive
    // already have it.
    _textChat = rowTextChat(state, chatId);
    // With no viewport there is no selector, so textSelection returns null and released skips it.
    if (viewport)
        _selector = new RowTextSelector(viewport, this, this);
    if (viewport) {
        // Without tracking, Qt sends move events only while a button is held. The filter lets this
        // object see the viewport's events before the viewport handles them.
        viewport->setMouseTracking(true);
        viewport->installEventFilter(this);
    }
}

ElementRowPainter::~ElementRowPainter()
{
    // After released("typing") the pointer is cleared, and deleting null does nothing, so no check
    // is needed.
    delete _typingHost.data();
}

// Takes a new set of rows. Elements are left as they are here: _element compares each one with its
// row when next asked and rebuilds those that differ.
void ElementRowPainter::rowsChanged(const QList<MessageRow> &rows, const RowLookups &lookups)
{
    _rows = rows;
    // Just the address is kept, so the lookups must outlive their use here, until the next call
    // replaces them. factsOf, _selectTap and choose read through it.
    _lookups = &lookups;
    _peerRead = _state.chatsState().peerReadId(_chatId);
    _noteRows();
    _textChat = rowTextChat(_state, _chatId);
    // A row the parts drew no line for is asked again (a room controller may have come since).
    for (auto it = _lines.begin(); it != _lines.end();)
        it = it->element ? std::next(it) : _lines.erase(it);
}

// Forgets what is held for a row that left the view. The element itself is set aside rather than
// destroyed, since a relayout may release a key and ask for it again in the same frame.
void ElementRowPainter::released(const QString &key)
{
    // The typing row has its own host widget and none of the caches below, so it is handled apart
    // and returns early.
    if (key == QLatin1String("typing")) {
        if (_typingHost) {
            // Hidden at once because deleteLater frees the widget only when control is back in the
            // event loop.
            _typingHost->hide();
            _typingHost->deleteLater();
        }
        _typingHost.clear();
        _typing.clear();
        return;
    }
    if (const auto found = _elements.constFind(key); found != _elements.cend()) {
        // The hover pointer does not own the panel, so it is cleared before the panel can be
        // dropped.
        if (found.value()->choicePanel() && _hoveredChoices == found.value()->choicePanel())
            _hoveredChoices = nullptr;
        // Inserted before the erase: erasing first would end the iterator and could destroy the
        // element with its last reference.
        _letGo.insert(key, found.value());
        _elements.erase(found);
        // exchange returns the old flag, so only the first release of a frame queues the callback.
        // Ten rows released together make one pass.
        if (!std::exchange(_letGoQueued, true))
            FrameClock::instance().afterFrame(this, [this] {
                // Cleared before the dropping starts, and the map is swapped out too, so a row
                // released meanwhile goes into the new map and queues a callback of its own.
                _letGoQueued = false;
                // An element not built again within the frame goes now, and its answer cards with it.
                const auto gone = std::exchange(_letGo, {});
                for (const auto &element : gone) {
                    _dropChoicePanel(*element);
                    _dropParts(element->row().key());
                }
            });
    }
    // The rest is plain cache and goes now. Code scroll offsets and copied marks are left alone,
    // so a row that comes back shows its code block where it was left.
    _starts.remove(key);
    _lines.remove(key);
    // The first half of the map's key is the row key, so one row may have several entries. erase
    // hands back the next iterator, which keeps the loop valid.
    for (auto it = _vanishingParts.begin(); it != _vanishingParts.end();)
        it = it.key().first == key ? _vanishingParts.erase(it) : std::next(it);
    _media->released(key);
    _paintedAt.remove(key);
    // A drag belongs to a row on screen; once the row is released, later moves must not go on
    // scrolling it.
    if (_codeDrag && _codeDrag->key == key)
        _codeDrag.reset();
    if (_selector)
        _selector->released(key);
}

// Removes the answer cards of an element that is going. They are stored under the id of the row's
// last message, such as "choice-42", the same key measureStamp uses to find them.
void ElementRowPainter::_dropChoicePanel(const MessageElement &element)
{
    if (!element.choicePanel())
        return;
    if (_hoveredChoices == element.choicePanel())
        _hoveredChoices = nullptr;
    _choicePanels.remove(QStringLiteral("choice-%1").arg(element.row().messages.last().id));
}

// Derives the facts of a row from the current state and neighbours, without touching the element.
// Both _element and measureStamp call it, so a changed fact leads to a rebuilt element and to a
// new stamp alike. An empty row gives default facts.
ElementFacts ElementRowPainter::factsOf(const MessageRow &row) const
{
    ElementFacts facts;
    if (row.messages.isEmpty())
        return facts;
    const ChatMessage &first = row.messages.first();
    // The avatar column exists in groups only, and there just for bot messages that name their
    // sender. Other rows get no sender here.
    if (_group && first.fromBot && first.from) {
        facts.sender = first.from;
        facts.avatarColumn = true;
    }
    if (facts.sender && row.segment == row.segmentCount - 1) {
        // The avatar stands beside the last row of a writer's run.
        const int position = _lookups ? _lookups->positionOf(row.key()) : -1;
        // Rows that share the first message id are pieces of the same message and are skipped.
        // With no lookups, or a row they do not know, position is -1, the loop does not run and
        // next stays null.
        const MessageRow *next = nullptr;
        for (int i = position + 1; position >= 0 && i < _rows.size(); ++i)
            if (_rows[i].messages.first().id != first.id) {
                next = &_rows[i];
                break;
            }
        // Shown at the end of the list, or before a message from a non-bot, without a sender, or
        // by another sender. If bot A writes messages 7 and 8 and bot B writes 9, the avatar
        // stands at 8 and not at 7.
        facts.avatarShown = !next || !next->messages.first().fromBot || !next->messages.first().from
                            || next->messages.first().from->id != facts.sender->id;
    }
    // The last message decides for the whole row: with the peer read up to 120, a row ending at
    // 118 is read and one ending at 121 is not.
    facts.read = row.messages.last().id <= _peerRead;
    addRowTextFacts(facts, _state, _textChat, row, _actions.get(), _lastOwnId);
    return facts;
}

// Returns the element for a row, building it when needed. The reference holds only until the key
// is released or rebuilt, so code that calls out to listeners keeps the shared pointer instead, as
// tap does.
MessageElement &ElementRowPainter::_element(const MessageRow &row) const
{
    const QString key = row.key();
    const ElementFacts facts = factsOf(row);
    auto found = _elements.find(key);
    bool fresh = false;
    if (found == _elements.end()) {
        // A row released earlier in this frame takes its element back. Removing it from the side
        // map also keeps the end-of-frame pass from dropping its answer cards and parts.
        if (const auto kept = _letGo.constFind(key); kept != _letGo.cend()) {
            found = _elements.insert(key, kept.value());
            _letGo.erase(kept);
        }
    }
    // A revived element goes through the same test as a stored one. The facts cover the
    // surroundings, rowShowsSame the content, and the media can call for a rebuild when neither
    // has changed.
    if (found == _elements.end() || found.value()->facts() != facts
        || found.value()->row().segmentCount != row.segmentCount || !rowShowsSame(found.value()->row(), row)
        || _media->stale(*found.value())) {
        // The new element gets its media and code state before it is stored. insert replaces the
        // old one under the key, which lives on for those still holding a shared pointer to it.
        auto made = std::make_shared<MessageElement>(row, facts);
        _media->prepare(*made);
        _restoreCode(*made, key);
        found = _elements.insert(key, std::move(made));
        fresh = true;
    }
    // Choices and parts are placed on each call, not just after a rebuild; fresh tells the parts
    // whether the element is new.
    _placeChoices(*found.value(), row, facts);
    _placeParts(*found.value(), row, fresh);
    return *found.value();
}

// Joins to the base stamp the facts and surroundings of the row, so a change in one of them gives
// a different string and a size kept under the old stamp no longer matches. Something new that
// alters a row's size has to be added here too.
QString ElementRowPainter::measureStamp(const MessageRow &row) const
{
    const ElementFacts facts = factsOf(row);
    const Around around = _aroundOf(row);
    QString stamp = MessageRowPainter::measureStamp(row)
                    + QStringLiteral("|%1|%2|%3|%4|%5|%6")
                          .arg(facts.avatarShown)
                          .arg(facts.avatarColumn)
                          .arg(row.messages.size())
                          .arg(around.start)
                          .arg(around.hint)
                          .arg(around.inset);
    if (around.line)
        stamp += QStringLiteral("|L") + around.line->stamp();
    // The factor is rounded to four decimals to keep the text stable: message 7 at 0.25 adds
    // "|v7:2500", and a change too small to move the rounded number leaves the stamp as it was.
    for (const auto &[id, factor] : around.vanishing)
        stamp += QStringLiteral("|v%1:%2").arg(id).arg(std::lround(factor * 10000));
    if (!row.messages.isEmpty())
        if (const ChoicePanel *cards = choicePanelOf(QStringLiteral("choice-%1").arg(row.messages.last().id)))
            stamp += QStringLiteral("|") + cards->shapeStamp();
    stamp += _partsStamp(row);
    return stamp + _media->stamp(row) + rowTextStamp(facts);
}

int ElementRowPainter::heightOf(const MessageRow &row, int width) const
{
    return _rowHeight(row, width);
}

void ElementRowPainter::_load(MessageElement &element, const QString &key, qreal ratio) const
{
    // The pictures of a row on screen, fetched once per element and only when not held back.
    if (element.pictures().isEmpty() || element.fetching() || element.held())
        return;
    for (int i = 0; i < element.pictures().size(); ++i) {
        const ChatFile &file = element.pictures()[i];
        // The width is asked for in device pixels: a picture laid out 150 wide at ratio 2 is
        // requested at 300. The lower bound of 1 covers a part with no width.
        const int px = int(std::lround(ratio * std::max(1, element.partRect(RowHit::Part::picture, i).width())));
        std::shared_ptr<DecodedPicture> source = fileImage(_state.files().fileImage(file, file.hasThumb, px));
        // The element holds the source, which keeps the load alive as long as the element is. A
        // source that is ready already is used at once and gets no connections.
        element.loads().push_back(source);
        if (source->phase() == DecodedPicture::Phase::ready) {
            element.setPicture(i, source->image());
            continue;
        }
        // Looked up by key, so the element must be stored before its pictures load. The weak
        // pointer lets a replaced element die, and a picture that arrives after that finds no
        // target.
        std::weak_ptr<MessageElement> target = _elements.value(key);
        QPointer<QWidget> viewport = _viewport;
        // The slot holds a raw pointer to the source. A shared one would sit in the source's own
        // connection and keep it alive for good.
        QObject::connect(source.get(), &DecodedPicture::ready, this, [target, i, raw = source.get(), viewport] {
            if (const std::shared_ptr<MessageElement> element = target.lock()) {
                element->setPicture(i, raw->image());
                if (viewport)
                    viewport->update();
            }
        });
        QPointer<AppState> state(&_state);
        // Any failure marks the picture as failed. Only HTTP 410, Gone, goes further and marks the
        // file itself; the file is captured by value because the element may be gone by then.
        QObject::connect(source.get(), &DecodedPicture::failed, this,
                         [target, i, viewport, state, file, raw = source.get()] {
                             if (const std::shared_ptr<MessageElement> element = target.lock()) {
                                 element->setPictureFailed(i);
                                 if (viewport)
                                     viewport->update();
                             }
                             // A picture the server deleted is marked gone after this signal: its row shows the gone
                             // box from then on.
                             if (raw->status() == 410 && state)
                                 QMetaObject::invokeMethod(
                                     state,
                                     [state, id = file.id] {
                                         if (state)
                                             state->files().markFilesGone({id});
                                     },
                                     Qt::QueuedConnection);
                         });
    }
}

void ElementRowPainter::paint(QPainter &painter, const QRect &rect, const MessageRow &row, const RowPaint &paint) const
{
    _paintRow(painter, rect, row, paint);
}

// Finds the text under a viewport point for the selector. It searches the rectangles where rows
// were painted and answers nothing for gaps, pictures, buttons and other parts that are not
// running text.
std::optional<RowTextSelector::Found> ElementRowPainter::textAt(QPoint point) const
{
    for (auto it = _paintedAt.cbegin(); it != _paintedAt.cend(); ++it) {
        if (!it.value().contains(point))
            continue;
        const MessageElement *element = elementOf(it.key());
        if (!element || (_actions && _actions->selectionStamp() != QString()))
            return std::nullopt;
        const QPoint inRow = point - it.value().topLeft();
        const RowHit::Part part = element->hitTest(inRow).part;
        if (part != RowHit::Part::text && part != RowHit::Part::link && part != RowHit::Part::mention
            && part != RowHit::Part::command)
            return std::nullopt;
        RowTextSelector::Found found;
        found.key = it.key();
        found.shape = element->textShape();
        // The element gives the shape relative to its row; found has its own copy, which is moved
        // into viewport coordinates.
        found.shape.box.translate(it.value().topLeft());
        found.mine = element->own();
        return found;
    }
    return std::nullopt;
}

RowTextSelection *ElementRowPainter::textSelection() const
{
    return _selector ? _selector->selection() : nullptr;
}

// Offers a tap to its takers in a fixed order: message selection, the row's line, a row part, the
// media, then _act. True means the tap is used up; false leaves it to the caller.
bool ElementRowPainter::tap(const MessageRow &row, QPoint point, Qt::MouseButton button)
{
    if (button == Qt::LeftButton && _selectTap(row))
        return true;
    const Around around = _aroundOf(row);
    if (around.selection)
        return true; // while the screen selects, the row's own parts take nothing
    if (around.line)
        return _tapLine(row, *around.line, point, button);
    const MessageElement *element = elementOf(row.key());
    if (!element)
        return false;
    // The row is drawn shifted by the inset while the element counts from its own left edge: with
    // an inset of 40, a tap at x 100 tests x 60.
    const RowHit hit = element->hitTest(point - QPoint(around.inset, 0));
    if (hit.part == RowHit::Part::none)
        return false;
    // The element may go with a rebuild a listener starts; the hit is a copy.
    const std::shared_ptr<MessageElement> kept = _elements.value(row.key());
    // Listeners hear of the tap before the row acts on it, and may cause a rebuild. From here on
    // only kept, hit and inRow are used, not the raw element pointer.
    emit tapped(row.key(), hit, button);
    const QPoint inRow = point - QPoint(around.inset, 0);
    if (const auto [part, box] = kept->rowElementAt(inRow); part && part->tap(inRow - box.topLeft(), button))
        return true;
    // When the media takes a left tap this condition is false, and the branches below all ask for
    // the right button, so nothing more happens.
    if (button == Qt::LeftButton && !_media->tap(*kept, row.key(), hit, point))
        _act(*kept, hit);
    else if (button == Qt::RightButton && hit.part == RowHit::Part::link && _viewport)
        showLinkMenu(_viewport, QCursor::pos(), hit.target, [self = QPointer<ElementRowPainter>(this), kept, hit] {
            if (self)
                self->_act(*kept, hit);
        });
    else if (button == Qt::RightButton && (hit.part == RowHit::Part::mention || hit.part == RowHit::Part::command)
             && _viewport && kept->spanOf(hit))
        // A token's own menu, never the message's.
        showTokenMenu(_viewport, QCursor::pos(), kept->spanOf(hit)->written, hit.part == RowHit::Part::mention,
                      [self = QPointer<ElementRowPainter>(this), kept, hit] {
                          if (self)
                              self->_act(*kept, hit);
                      });
    else if (button == Qt::RightButton)
        _openMenu(row.key());
    // A hit on a part counts as taken even if no branch acted, such as one made with the middle
    // button.
    return true;
}

// Opens the message menu on a long press. It refuses where the press means something else: on a
// line, during selection, beside the bubble or on a row part.
bool ElementRowPainter::hold(const MessageRow &row, QPoint point)
{
    const MessageElement *element = elementOf(row.key());
    const Around around = _aroundOf(row);
    const QPoint inRow = point - QPoint(around.inset, 0);
    if (!element || around.line || around.selection || element->hitTest(inRow).part == RowHit::Part::none
        || _onPart(*element, inRow))
        return false;
    _openMenu(row.key());
    return true;
}

// Builds the menu from menuOf. Its actions keep the row key and the entry's value, not the
// element, so a rebuild while the menu is open does no harm.
void ElementRowPainter::_openMenu(const QString &key)
{
    const QList<BubbleMenuEntry> entries = menuOf(key);
    if (entries.isEmpty() || !_viewport)
        return;
    auto *menu = new QMenu(_viewport);
    menu->setObjectName(QStringLiteral("bubble-menu"));
    // popup returns at once, so nobody here is left to delete the menu; it frees itself on
    // closing.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const BubbleMenuEntry &entry : entries) {
        QAction *action = menu->addAction(
            bubbleIcon(entry.icon, entry.colour.value_or(menu->palette().color(QPalette::Text))), entry.text);
        action->setObjectName(entry.key());
        action->setEnabled(entry.enabled);
        // checked is optional: an entry without it stays a plain action, while false still makes a
        // checkable one that is not ticked.
        if (entry.checked) {
            action->setCheckable(true);
            action->setChecked(*entry.checked);
        }
        // The choice runs after the menu's own handling of the click has ended.
        QPointer<ElementRowPainter> self(this);
        connect(action, &QAction::triggered, this, [self, key, value = entry.value] {
            QMetaObject::invokeMethod(
                self,
                [self, key, value] {
                    if (self)
                        detach(self->choose(key, value), "row menu choice");
                },
                Qt::QueuedConnection);
        });
    }
    menu->popup(QCursor::pos());
}

// Hands the tap to the selection and returns whether it took it. The start row cannot be selected.
// A whole unit of ids is passed along, since several rows or messages can belong together.
bool ElementRowPainter::_selectTap(const MessageRow &row)
{
    if (!_actions || !_lookups || row.messages.isEmpty() || _lookups->isStart(row))
        return false;
    // Shift is read from the application because tap receives just a point and a button.
    const bool shift = QGuiApplication::keyboardModifiers().testFlag(Qt::ShiftModifier);
    return _actions->tapWhileSelecting(row.messages.first().id, row.segment, _lookups->unitOf(row), shift);
}

namespace {

// A picture opens in the viewer once the server still has it.
QCoro::Task<> openRowPicture(QPointer<QWidget> context, QPointer<AppState> state, ChatFile file)
{
    if (!state)
        co_return;
    const bool exists = co_await state->files().checkChatFile(file);
    // The wait for the server may outlast the screen, so both pointers are checked again, and a
    // hidden widget opens no viewer.
    if (exists && context && state && context->isVisible())
        _openViewer(context, *state, file);
}

} // namespace

// Carries out what a hit part stands for. The caller must keep the element alive, as tap does with
// its shared pointer, because an action can start a rebuild that replaces it in the cache.
void ElementRowPainter::_act(const MessageElement &element, const RowHit &hit)
{
    const MessageRow &row = element.row();
    const ChatMessage *message = nullptr;
    for (const ChatMessage &m : row.messages)
        if (m.id == hit.messageId)
            message = &m;
    // A hit whose message id matches nothing in the row falls back to the first message.
    if (!message && !row.messages.isEmpty())
        message = &row.messages.first();
    using Action = RowActions::Action;
    // Each action runs only if the screen set its actions and offers that one; otherwise the tap
    // does nothing.
    const auto offers = [this](Action action) { return _actions && _actions->offers(action); };
    switch (hit.part) {
    case RowHit::Part::quote:
        // A deleted message's quote says so; a hidden one's takes no tap.
        if (message && message->reply && message->reply->deleted && _viewport)
            toast(_viewport, doz::tr("Tin này không còn nữa"), ToastKind::refusal);
        else if (message && message->reply && !message->reply->hidden && offers(Action::jumpTo))
            _actions->jumpTo(message->reply->id);
        break;
    case RowHit::Part::mention:
        if (offers(Action::tokens))
            _actions->mention(hit.target);
        break;
    case RowHit::Part::command:
        // The target is what the command sends, as the screen answered when the row was made.
        if (offers(Action::tokens))
            _actions->send(hit.target);
        break;
    case RowHit::Part::shareMark:
        // The sharing flow of the file's existing link.
        if (_viewport)
            detach(showMessageShare(_viewport, QPointer<AppState>(&_state), row.messages, false, true), "share mark");
        break;
    case RowHit::Part::codeCopy:
        _copyCode(row.key(), hit.index, hit.target);
        break;
    case RowHit::Part::link: {
        // A link asks first when it hides characters, stands in a text that turns direction or reads
        // as a label other than its address.
        const RichSpan *span = element.spanOf(hit);
        if (span && span->asks)
            detach(openLinkAsked(_viewport, hit.target, span->directed), "row link");
        else if (span)
            openLink(hit.target);
        break;
    }
    case RowHit::Part::picture: {
        const QList<ChatFile> &pictures = element.pictures();
        if (element.held() || hit.index < 0 || hit.index >= pictures.size() || !_viewport)
            break;
        // A single picture is checked with the server before it opens; several go to the album
        // with the index of the one tapped.
        if (pictures.size() == 1) {
            detach(openRowPicture(_viewport, QPointer<AppState>(&_state), pictures.first()), "open picture");
            break;
        }
        detach(openRowAlbum(_viewport, QPointer<AppState>(&_state), pictures, hit.index), "picture viewer");
        break;
    }
    case RowHit::Part::file:
        if (hit.index >= 0 && hit.index < element.files().size())
            detach(_openFile(QPointer<AppState>(&_state), element.files()[hit.index]), "open file");
        break;
    case RowHit::Part::choice:
        _pickChoice(row.key(), hit.index);
        break;
    case RowHit::Part::choiceInfo:
        _explainChoices(row.key());
        break;
    case RowHit::Part::planCard:
        if (hit.index == 1 && _actions && _actions->opensPlan())
            _actions->openPlan();
        break;
    case RowHit::Part::button: {
        const ChatButton button = element.buttonAt(hit.index);
        if (row.messages.isEmpty() || button.text.isEmpty())
            break;
        const ChatMessage last = row.messages.last();
        // Only a button without a link can be a choice. One that picks still goes through
        // pressRowButton when the screen does not offer choosing.
        if (!button.url && rowButtonPicks(button) && offers(Action::choose))
            _actions->choose(last, button);
        else if (_viewport)
            detach(pressRowButton(_viewport, QPointer<AppState>(&_state), last, button), "bot button");
        break;
    }
    case RowHit::Part::savedFrom:
        if (message && message->savedFrom && !message->savedFrom->deleted && offers(Action::openSource))
            _actions->openSource(*message->savedFrom);
        break;
    case RowHit::Part::retry:
        if (!row.messages.isEmpty())
            _state.sends().retrySend(row.messages.first());
        break;
    case RowHit::Part::discard:
        if (!row.messages.isEmpty())
            _state.sends().discardSend(row.messages.first());
        break;
    default:
        break;
    }
}

// Gathers what may be done with a row into one subject, from which menuEntries makes the list. An
// unknown key or an empty row gives no menu.
QList<BubbleMenuEntry> ElementRowPainter::menuOf(const QString &key) const
{
    const MessageElement *element = elementOf(key);
    if (!element || element->row().messages.isEmpty())
        return {};
    const QList<ChatMessage> &messages = element->row().messages;
    using Action = RowActions::Action;
    const auto offers = [this](Action action) { return _actions && _actions->offers(action); };
    MenuSubject subject;
    subject.state = &_state;
    subject.messages = messages;
    const auto &bots = _state.chatsState().bots();
    // The partner is looked up among the bots first and in the chat list after that; if neither
    // knows the chat, it stays at its default.
    if (const auto found = bots.constFind(_chatId); found != bots.cend())
        subject.partner = *found;
    else
        for (const ChatSummary &summary : _state.chatsState().chats())
            if (summary.chat.id == _chatId)
                subject.partner = summary.chat;
    subject.select = offers(Action::select);
    subject.seenBy = canShowSeenBy(_state, _chatId);
    // Replying and deleting must be allowed for every message of the row; one that refuses takes
    // the entry away for the whole row.
    subject.reply = offers(Action::reply) && std::all_of(messages.cbegin(), messages.cend(), [&](const ChatMessage &m) {
                        return canReplyTo(m, _state.blocks().isBlocked(m.botId));
                    });
    subject.remove = offers(Action::remove)
                     && std::all_of(messages.cbegin(), messages.cend(), [&](const ChatMessage &m) {
                            return canDeleteMessage(_state, subject.partner, _chatId, m);
                        });
    subject.save = offers(Action::remove) && offers(Action::save);
    subject.edit = offers(Action::edit) && !_group;
    const std::optional<PinEntry> pinned = offers(Action::pins) ? _actions->pinnedIn(messages) : std::nullopt;
    subject.canPin = offers(Action::pins) && _actions->canPin();
    subject.pinned = pinned.has_value();
    // Left unset unless the row is pinned and the screen says remembering applies.
    if (pinned && offers(Action::remember) && _actions->rememberApplies())
        subject.remembered = pinned->remember;
    // What a part adds here comes back to that part's choose when picked.
    for (const RowPart *part : _rowParts)
        subject.fromParts.append(part->menuEntries(_state, messages));
    // A segment copies the whole message, never its piece.
    return menuEntries(subject, element->copyText());
}

// Runs a menu choice. Key and value are taken by value because a coroutine outlives the caller's
// arguments once it suspends. The row may have gone since the menu opened, in which case nothing
// happens.
QCoro::Task<> ElementRowPainter::choose(QString key, QString value)
{
    const MessageElement *element = elementOf(key);
    if (!element || element->row().messages.isEmpty())
        co_return;
    // Row, messages, text and actions are copied out before the first wait: the element can be
    // replaced while this is suspended, and the shared pointer keeps the actions alive meanwhile.
    const MessageRow row = element->row();
    const QList<ChatMessage> messages = row.messages;
    const ChatMessage first = messages.first();
    const QString copied = element->copyText();
    const std::shared_ptr<RowActions> actions = _actions;
    using Action = RowActions::Action;
    const auto offers = [&actions](Action action) { return actions && actions->offers(action); };
    QPointer<QWidget> context = _viewport;
    QPointer<AppState> state(&_state);
    // The window's current copies of the messages with these ids.
    const auto latest = [this](const QList<qint64> &ids) {
        QList<ChatMessage> found;
        for (const ChatMessage &m : _state.chatsState().window(_chatId))
            if (ids.contains(m.id))
                found.append(m);
        return found;
    };
    // The unit is all the messages handled together with this row; without lookups it is just the
    // row's first message.
    const QList<qint64> unit = _lookups ? _lookups->unitOf(row) : QList<qint64>{first.id};
    if (value == QLatin1String("select")) {
        if (offers(Action::select))
            actions->select(unit, first.id, row.segment);
        co_return;
    }
    // Parts are asked before the values below, so a part that takes a value keeps it from reaching
    // them.
    for (const RowPart *part : _rowParts)
        if (part->choose(context, _state, messages, value))
            co_return;
    if (value == QLatin1String("seen")) {
        if (context && canShowSeenBy(_state, _chatId))
            co_await showSeenBy(context, _state, _chatId, messages.last().id);
        co_return;
    }
    if (context) {
        // Sharing is asked first and downloads only if sharing declined; a value neither takes
        // goes on to the branches below.
        bool took = co_await handleShareChoice(context, state, messages, value);
        if (!took)
            took = co_await handleDownloadChoice(context, state, messages, value);
        if (took)
            co_return;
    }
    if (!state)
        co_return;
    // Asked after the waits above, so it shows the pin as it is now and not as it was when the
    // menu opened.
    const std::optional<PinEntry> pinned = offers(Action::pins) ? actions->pinnedIn(messages) : std::nullopt;
    if (value == QLatin1String("reply")) {
        if (offers(Action::reply))
            actions->reply(first);
    } else if (value == QLatin1String("save")) {
        // Saving and deleting work on current copies from the window. Messages that left it are
        // dropped, so the list can be shorter than the unit.
        if (offers(Action::save))
            co_await actions->save(latest(unit));
    } else if (value == QLatin1String("copy")) {
        doz::copyText(copied);
        if (context)
            toast(context, doz::tr("Đã sao chép tin nhắn"), ToastKind::success);
    } else if (value == QLatin1String("edit")) {
        if (offers(Action::edit))
            actions->edit(first);
    } else if (value == QLatin1String("copy-words")) {
        if (messages.size() == 1 && first.file && first.file->voice) {
            doz::copyText(first.file->voice->transcript.text.trimmed());
            if (context)
                toast(context, doz::tr("Đã chép chữ"), ToastKind::success);
        }
    } else if (value == QLatin1String("edit-words")) {
        // The voice view of the message opens its editor.
        if (messages.size() == 1)
            _state.voice().transcriptEditing.setValue(Playable::of(first).key());
    } else if (value == QLatin1String("pin")) {
        // The current copy is preferred; the one taken at the start serves when the window no
        // longer holds the message.
        const QList<ChatMessage> now = latest({first.id});
        if (offers(Action::pins))
            actions->pin(now.isEmpty() ? first : now.first());
    } else if (value == QLatin1String("unpin")) {
        // The pin may sit on another message of the row: for messages 11, 12 and 13 with the pin
        // on 12, this unpins 12 and not 11.
        if (offers(Action::pins))
            actions->unpin(pinned ? pinned->messageId : first.id);
    } else if (value == QLatin1String("remember")) {
        if (pinned && offers(Action::remember) && actions->rememberApplies()) {
            const QList<ChatMessage> target = latest({pinned->messageId});
            // The stored flag is turned over, so the same entry switches remembering on and off.
            actions->remember(target.isEmpty() ? first : target.first(), !pinned->remember);
        }
    } else if (value == QLatin1String("delete")) {
        if (offers(Action::remove))
            actions->remove(latest(unit));
    } else if (value == QLatin1String("report")) {
        // Who can be blocked along with the report: the sender if named, else the partner of a
        // chat that is not a group. A group message without a sender leaves this empty, and the
        // account id below becomes 0.
        std::optional<qint64> block;
        QString name;
        if (first.from) {
            block = first.from->id;
            name = first.from->name;
        } else if (!isGroupChat(first.botId)) {
            block = first.botId;
        }
        for (const ChatSummary &summary : _state.chatsState().chats())
            if (name.isEmpty() && summary.chat.id == _chatId)
                name = summary.chat.name();
        ReportIds ids;
        ids.accountId = block.value_or(0);
        ids.chatId = first.botId;
        ids.messageId = first.id;
        if (context)
            co_await reportFlow(context, *state, block, name, doz::tr("Báo cáo tin nhắn"), ids);
    }
}

// ---- Code blocks ----

void ElementRowPainter::_restoreCode(MessageElement &element, const QString &key) const
{
    // A new element knows nothing of earlier scrolling or copying. Both are stored by row key and
    // block index, so each block of this row gets its own state back.
    for (auto it = _codeScrolls.cbegin(); it != _codeScrolls.cend(); ++it)
        if (it.key().first == key)
            element.setCodeScroll(it.key().second, it.value());
    for (const auto &[row, block] : _codeCopied)
        if (row == key)
            element.setCodeCopied(block, true);
}

// Finds the painted row under a viewport point and gives its key with the point counted from the
// row's corner, as the code block tests expect.
std::optional<std::pair<QString, QPoint>> ElementRowPainter::_paintedRowAt(QPoint point) const
{
    for (auto it = _paintedAt.cbegin(); it != _paintedAt.cend(); ++it)
        if (it.value().contains(point))
            return std::pair(it.key(), point - it.value().topLeft());
    return std::nullopt;
}

void ElementRowPainter::_scrollCode(const QString &key, int block, int scroll)
{
    const std::shared_ptr<MessageElement> element = _elements.value(key);
    if (!element)
        return;
    element->setCodeScroll(block, scroll);
    // The offset is read back from the element, so what is remembered is the value it really holds
    // and not the one asked for.
    _codeScrolls.insert({key, block}, element->codeScroll(block));
    if (_viewport)
        _viewport->update(_paintedAt.value(key));
}

void ElementRowPainter::_copyCode(const QString &key, int block, const QString &code)
{
    copyText(code);
    const std::pair<QString, int> at{key, block};
    _codeCopied.insert(at);
    if (const std::shared_ptr<MessageElement> element = _elements.value(key))
        element->setCodeCopied(block, true);
    if (_viewport)
        _viewport->update(_paintedAt.value(key));
    // The element may be rebuilt while the mark shows, so it is looked up again by key. The stored
    // mark goes even if the row has no element by then, and a later rebuild does not bring it
    // back.
    Clock::current().singleShot(kCodeCopiedMs, this, [this, at] {
        _codeCopied.remove(at);
        if (const std::shared_ptr<MessageElement> element = _elements.value(at.first))
            element->setCodeCopied(at.second, false);
        if (_viewport)
            _viewport->update(_paintedAt.value(at.first));
    });
}

// Scrolls code blocks sideways by wheel or by dragging their bar. True means the event is used up;
// false lets it go on, so ordinary scrolling and clicks still work over a block.
bool ElementRowPainter::_codeEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::Wheel: {
        const auto *wheel = static_cast<QWheelEvent *>(event);
        const auto at = _paintedRowAt(wheel->position().toPoint());
        const std::shared_ptr<MessageElement> element = at ? _elements.value(at->first) : nullptr;
        const int block = element ? element->codeBlockAt(at->second) : -1;
        // A block whose lines all fit has nothing to scroll and leaves the wheel to others.
        if (block < 0 || element->codeScrollMax(block) <= 0)
            return false;
        // Sideways: a horizontal wheel, or the vertical one with Shift held.
        const bool shift = wheel->modifiers().testFlag(Qt::ShiftModifier);
        const QPoint pixels = wheel->pixelDelta();
        const QPoint angle = wheel->angleDelta();
        // Pixel deltas are used as they come where the device gives them. Otherwise the angle is
        // divided by 3, so a usual wheel notch of 120 moves 40.
        int step = pixels.x() != 0 ? pixels.x() : angle.x() / 3;
        if (step == 0 && shift)
            step = pixels.y() != 0 ? pixels.y() : angle.y() / 3;
        if (step == 0)
            return false;
        // Subtracted because Qt's deltas tell how the content moves: a positive one brings back
        // what lies to the left, which is a smaller offset.
        _scrollCode(at->first, block, element->codeScroll(block) - step);
        return true;
    }
    case QEvent::MouseButtonPress:
    // Qt sends a double click in place of the second press, so without this case grabbing the bar
    // twice quickly would miss the second time.
    case QEvent::MouseButtonDblClick: {
        const auto *press = static_cast<QMouseEvent *>(event);
        if (press->button() != Qt::LeftButton)
            return false;
        const auto at = _paintedRowAt(press->position().toPoint());
        const std::shared_ptr<MessageElement> element = at ? _elements.value(at->first) : nullptr;
        const int block = element ? element->codeBlockAt(at->second) : -1;
        if (block < 0 || !element->codeBarRect(block).contains(at->second))
            return false;
        // The starting x and offset are kept, and each move is reckoned from them, so rounding
        // does not add up over a long drag.
        _codeDrag = CodeDrag{at->first, block, press->position().toPoint().x(), element->codeScroll(block)};
        return true;
    }
    case QEvent::MouseMove: {
        if (!_codeDrag)
            return false;
        const auto *move = static_cast<QMouseEvent *>(event);
        const std::shared_ptr<MessageElement> element = _elements.value(_codeDrag->key);
        const QRect bar = element ? element->codeBarRect(_codeDrag->block) : QRect();
        // The row or its bar may vanish during a drag, by a release or a rebuild; the drag then
        // ends here.
        if (bar.isEmpty()) {
            _codeDrag.reset();
            return true;
        }
        // The thumb follows the pointer: the bar's width stands for the lines' whole width.
        const int most = element->codeScrollMax(_codeDrag->block);
        // For a bar 200 wide with 300 to scroll, the thumb is 200 * 200 / 500 = 80 and travels
        // 120, so moving 30 scrolls 30 * 300 / 120 = 75. The thumb is at least 24 wide, and the
        // travel at least 1 so that the division holds.
        const int travel = std::max(1, bar.width() - std::max(24, bar.width() * bar.width() / (bar.width() + most)));
        const int dx = move->position().toPoint().x() - _codeDrag->fromX;
        _scrollCode(_codeDrag->key, _codeDrag->block, _codeDrag->fromScroll + int(qint64(dx) * most / travel));
        return true;
    }
    case QEvent::MouseButtonRelease:
        // Ends the drag and reports whether there was one; a release with no drag passes on.
        return bool(std::exchange(_codeDrag, std::nullopt));
    default:
        return false;
    }
}

// Looks up without building. Null means the row has no element now, also when it was just released
// and still waits in the side map. The pointer is good only until the next rebuild or release.
const MessageElement *ElementRowPainter::elementOf(const QString &key) const
{
    const auto found = _elements.constFind(key);
    return found == _elements.cend() ? nullptr : found.value().get();
}

} // namespace doz
