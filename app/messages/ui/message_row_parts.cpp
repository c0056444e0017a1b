// The elements other features add to the painted rows (a voice message's player, a plan's card, a
// read-aloud button): made by their parts when a row is built, kept while it stays built, laid out
// and painted by the row's element, and handed the presses, drags and tooltips over them.

#include "messages/ui/message_row_elements.h"

#include "appearance/doz_palette.h"
#include "messages/ui/message_row_element.h"
#include "messages/ui/row_part.h"

#include <QEvent>
#include <QPainter>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QToolTip>

#include <memory>
#include <optional>
#include <utility>

namespace doz {

namespace {

// Slot value 2, part 1 and message 42 give "2:1:42". The part number is a position in _rowParts,
// so reordering that list while elements are kept would tie them to the wrong part.
QString keptKey(RowPart::Slot slot, int part, qint64 messageId)
{
    return QStringLiteral("%1:%2:%3").arg(int(slot)).arg(part).arg(messageId);
}

} // namespace

// Gives the row's element its voice, card and footer elements, taken from _kept or made by the
// parts. fresh marks a new build of the row: only then are parts asked for new elements and kept
// ones handed their message again.
void ElementRowPainter::_placeParts(MessageElement &element, const MessageRow &row, bool fresh) const
{
    if (_rowParts.isEmpty() || row.messages.isEmpty()) {
        element.setRowElements({});
        return;
    }
    // The method is const, but the host given to the parts is not.
    auto *self = const_cast<ElementRowPainter *>(this);
    RowPartContext context;
    context.state = &_state;
    context.chatId = _chatId;
    context.actions = _actions.get();
    context.host = self;
    // The context points at the caller's row, so it holds good only during this call.
    context.row = &row;
    context.mine = element.own();
    context.highlight = element.facts().highlight;
    const QString rowKey = row.key();
    // The part's kept element for the message, made when it has none; a fresh build hands a kept
    // one the message again.
    const auto elementFor = [&](RowPart::Slot slot, const ChatMessage &message) -> RowElement * {
        // Parts are tried in list order and the first with an element for the slot wins; later
        // ones are not asked.
        for (int i = 0; i < _rowParts.size(); ++i) {
            const QString key = keptKey(slot, i, message.id);
            auto found = _kept.find(key);
            if (found == _kept.end()) {
                if (!fresh)
                    continue; // a part is asked once per build of the row
                std::unique_ptr<RowElement> made = _rowParts[i]->element(slot, context, message);
                if (!made)
                    continue;
                // The null rectangle marks an element not painted yet: elementChanged and the
                // pointer code pass over it until _placedParts sets a place.
                found = _kept.insert(key, {std::shared_ptr<RowElement>(std::move(made)), rowKey, QRect()});
            } else if (fresh) {
                found->element->rebuilt(context, message);
            }
            // A kept element is found by its message, which may now sit in a row with another key.
            // _placedParts and _dropParts search by row key, so it must follow.
            found->rowKey = rowKey;
            return found->element.get();
        }
        return nullptr;
    };
    MessageElement::Parts parts;
    for (const qint64 id : element.voiceIds())
        for (const ChatMessage &message : row.messages)
            if (message.id == id)
                if (RowElement *voice = elementFor(RowPart::Slot::voice, message))
                    parts.voices.insert(id, voice);
    parts.card = elementFor(RowPart::Slot::card, row.messages.last());
    // A long text cut into three rows gets its footer under segment 2 alone, the end of the
    // message.
    if (row.segment == row.segmentCount - 1)
        parts.footer = elementFor(RowPart::Slot::footer, row.messages.last());
    element.setRowElements(std::move(parts));
}

// Joins the stamps of the elements in the row, so a change in one of them changes the whole. A row
// that isn't built yet has an empty stamp. The letter before each stamp keeps the slots apart: the
// same text from a card and from a footer gives different results.
QString ElementRowPainter::_partsStamp(const MessageRow &row) const
{
    const MessageElement *element = elementOf(row.key());
    if (!element)
        return {};
    const MessageElement::Parts &parts = element->rowElements();
    QString stamp;
    for (const qint64 id : element->voiceIds())
        if (const RowElement *voice = parts.voices.value(id))
            stamp += QStringLiteral("|v") + voice->stamp();
    if (parts.card)
        stamp += QStringLiteral("|c") + parts.card->stamp();
    if (parts.footer)
        stamp += QStringLiteral("|f") + parts.footer->stamp();
    return stamp;
}

// Runs with the row's box on the viewport and records where each of its elements lies, which later
// repaints, presses and tooltips rely on.
void ElementRowPainter::_placedParts(const MessageElement &element, const QRect &box, bool selecting) const
{
    const MessageElement::Parts &parts = element.rowElements();
    if (parts == MessageElement::Parts())
        return;
    const QString rowKey = element.row().key();
    for (auto it = _kept.begin(); it != _kept.end(); ++it) {
        if (it->rowKey != rowKey)
            continue;
        const QRect inRow = element.rowElementRect(it->element.get());
        if (inRow.isNull())
            continue;
        // An element at (10, 40) in a row whose box starts at (0, 300) is placed at (10, 340).
        it->placed = inRow.translated(box.topLeft());
        it->element->placed(it->placed, selecting);
    }
}

void ElementRowPainter::_dropParts(const QString &rowKey)
{
    // erase returns the next entry, so the loop steps on by itself only where nothing was erased.
    // An element dropped in the middle of a drag is no trouble, as _grab holds it weakly.
    for (auto it = _kept.begin(); it != _kept.end();)
        it = it->rowKey == rowKey ? _kept.erase(it) : std::next(it);
}

// Returns the element that stands for the whole row, or null when no part makes one. Albums,
// segments and empty rows never have one. The pointer belongs to _lines and lasts no longer than
// its entry unless the caller shares ownership.
RowElement *ElementRowPainter::lineOf(const MessageRow &row) const
{
    if (row.messages.size() != 1 || row.segmentCount != 1 || _rowParts.isEmpty())
        return nullptr;
    const ChatMessage &message = row.messages.first();
    const QString key = row.key();
    // A line shows the message's words and follows its room: those ask the parts again.
    if (const auto found = _lines.constFind(key);
        found != _lines.cend() && found->id == message.id && found->text == message.text && found->room == message.room)
        return found->element.get();
    RowPartContext context;
    context.state = &_state;
    context.chatId = _chatId;
    context.actions = _actions.get();
    context.host = const_cast<ElementRowPainter *>(this);
    context.row = &row;
    context.mine = !message.fromBot;
    std::shared_ptr<RowElement> made;
    for (const RowPart *part : _rowParts)
        if (std::unique_ptr<RowElement> line = part->element(RowPart::Slot::line, context, message)) {
            made = std::move(line);
            break;
        }
    // A null result is stored too, so a row without a line doesn't ask every part again at each
    // call. The entry replaces an outdated one under the same key, and its place stays null until
    // the line is painted.
    _lines.insert(key, {message.id, message.text, message.room, made, QRect()});
    return made.get();
}

void ElementRowPainter::_paintLine(QPainter &painter, const QRect &rect, RowElement &line, const QString &rowKey,
                                   const RowPaint &paint) const
{
    const DozPalette &palette = paint.palette ? *paint.palette : DozPalette::current();
    // The line is laid out at the width it is about to be painted with, so the painting never uses
    // the layout of another width.
    line.layout(rect.width());
    line.paint(painter, rect.topLeft(), palette);
    // Places are recorded only when painting on the viewport itself. A row drawn onto another
    // device would otherwise leave a place where the pointer can't find it.
    if (_viewport && painter.device() == _viewport.data()) {
        // The painter may be moved, so the rectangle is mapped through its transform to get the
        // coordinates that pointer events use.
        const QRect box = painter.combinedTransform().mapRect(rect);
        _paintedAt.insert(rowKey, box);
        if (const auto found = _lines.find(rowKey); found != _lines.end())
            found->placed = box;
        line.placed(box, false);
    }
}

std::optional<RowHit> ElementRowPainter::_lineHit(const MessageRow &row, RowElement &line, QPoint inRow) const
{
    // An empty name means the point is on no active spot of the line, so it counts as no hit.
    if (line.partAt(inRow).isEmpty())
        return std::nullopt;
    RowHit hit;
    hit.part = RowHit::Part::roomLine;
    hit.messageId = row.messages.first().id;
    return hit;
}

bool ElementRowPainter::_tapLine(const MessageRow &row, RowElement &line, QPoint inRow, Qt::MouseButton button)
{
    const std::optional<RowHit> hit = _lineHit(row, line, inRow);
    if (!hit)
        return false;
    // The line may go with a rebuild a listener starts.
    const std::shared_ptr<RowElement> kept = _lines.value(row.key()).element;
    emit tapped(row.key(), *hit, button);
    if (kept)
        kept->tap(inRow, button);
    return true;
}

// Searches in the same part order as _placeParts. Elements that make up a whole row live in _lines
// and are not found here.
RowElement *ElementRowPainter::rowElementOf(RowPart::Slot slot, qint64 messageId) const
{
    for (int i = 0; i < _rowParts.size(); ++i)
        if (const auto found = _kept.constFind(keptKey(slot, i, messageId)); found != _kept.cend())
            return found->element.get();
    return nullptr;
}

// Finds the element by its address, first among the lines and then among the kept ones; an unknown
// element is ignored. dirty is in the element's own coordinates and is moved by its recorded
// place. One that was never placed needs no repaint.
void ElementRowPainter::elementChanged(const RowElement &element, const QRect &dirty, bool reshaped)
{
    for (auto it = _lines.cbegin(); it != _lines.cend(); ++it) {
        if (it->element.get() != &element)
            continue;
        if (reshaped)
            _choiceChanged(it.key()); // the row is measured again and repainted
        else if (_viewport && !it->placed.isNull())
            _viewport->update(dirty.translated(it->placed.topLeft()));
        return;
    }
    for (auto it = _kept.cbegin(); it != _kept.cend(); ++it) {
        if (it->element.get() != &element)
            continue;
        if (reshaped) {
            // The built row is told before the new measuring is asked for, so that it doesn't
            // answer from the layout of the old shape.
            if (const std::shared_ptr<MessageElement> built = _elements.value(it->rowKey))
                built->rowElementsChanged();
            _choiceChanged(it->rowKey); // the row is measured again and repainted
        } else if (_viewport && !it->placed.isNull()) {
            _viewport->update(dirty.translated(it->placed.topLeft()));
        }
        return;
    }
}

// The element's box alone is not enough: a point on one of its inactive spots still belongs to the
// row.
bool ElementRowPainter::_onPart(const MessageElement &element, QPoint inRow) const
{
    const auto [part, box] = element.rowElementAt(inRow);
    return part && !part->partAt(inRow - box.topLeft()).isEmpty();
}

// Returns true when an element took the event. A press that an element accepts starts a grab, and
// from then on moves and the release go to that element wherever the pointer is, until the release
// ends it.
bool ElementRowPainter::_pointerOnParts(QEvent *event)
{
    const QEvent::Type type = event->type();
    if (type == QEvent::MouseMove && _grab) {
        // The element may have been dropped since the press; the move is then swallowed without
        // effect. The origin stays that of the press: origin (10, 340) and pointer (25, 350) give
        // the element (15, 10), even if the row has moved since.
        if (const std::shared_ptr<RowElement> element = _grab->element.lock())
            element->drag(static_cast<QMouseEvent *>(event)->position().toPoint() - _grab->origin);
        return true;
    }
    if (type == QEvent::MouseButtonRelease && _grab) {
        // The grab is cleared before the element hears of the release, so whatever its handler
        // sets off finds no drag going on.
        const Grab grab = *std::exchange(_grab, std::nullopt);
        if (const std::shared_ptr<RowElement> element = grab.element.lock())
            element->release(static_cast<QMouseEvent *>(event)->position().toPoint() - grab.origin);
        return true;
    }
    if (type != QEvent::MouseButtonPress && type != QEvent::ToolTip)
        return false;
    const QPoint point = type == QEvent::ToolTip ? static_cast<QHelpEvent *>(event)->pos()
                                                 : static_cast<QMouseEvent *>(event)->position().toPoint();
    if (type == QEvent::MouseButtonPress && static_cast<QMouseEvent *>(event)->button() != Qt::LeftButton)
        return false;
    // Not while the screen selects: a press on a row selects it then.
    if (_actions && _actions->selectionStamp() != QString())
        return false;
    for (auto it = _kept.cbegin(); it != _kept.cend(); ++it) {
        // The place may date from an earlier painting, so the row's own last box must contain the
        // point too. A row with no recorded box yields a null rectangle, which contains nothing.
        if (it->placed.isNull() || !it->placed.contains(point) || !_paintedAt.value(it->rowKey).contains(point))
            continue;
        const QPoint local = point - it->placed.topLeft();
        if (type == QEvent::ToolTip) {
            // An empty tip hides one still showing from another spot, and the event counts as
            // taken either way.
            const QString tip = it->element->tip(local);
            if (tip.isEmpty())
                QToolTip::hideText();
            else
                QToolTip::showText(static_cast<QHelpEvent *>(event)->globalPos(), tip, _viewport);
            return true;
        }
        // A refused press goes back to the row's usual handling, and no further element is tried.
        if (!it->element->press(local))
            return false;
        _grab = Grab{it->element, it->placed.topLeft()};
        return true;
    }
    return false;
}

} // namespace doz
