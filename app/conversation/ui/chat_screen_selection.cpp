// The conversation's side of selecting messages: how each list row shows while selecting, clicks
// and Shift ranges, the keys of selection mode, entering from a bubble's menu and the drag's
// ranges.

#include "conversation/ui/chat_screen.h"

#include "base/detach.h"
#include "messages/ui/message_list.h"
#include "l10n/l10n.h"
#include "models/chat_summary.h"
#include "models/plain_text.h"
#include "state/message_selection.h"
#include "selection/ui/drag_select.h"
#include "state/chats_state.h"
#include "state/state.h"
#include "widgets/display_settings.h"
#include "widgets/frame_clock.h"
#include "widgets/controls/motion.h"
#include "widgets/navigator.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/text_fields.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QHash>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

#include <algorithm>

namespace doz {

namespace {

// The focus is in a text field that takes typing (a read-only text does not count).
bool typingFocus()
{
    for (QWidget *w = QApplication::focusWidget(); w; w = w->parentWidget()) {
        if (auto *line = qobject_cast<QLineEdit *>(w))
            return !line->isReadOnly();
        if (auto *plain = qobject_cast<QPlainTextEdit *>(w))
            return !plain->isReadOnly();
        if (auto *rich = qobject_cast<QTextEdit *>(w))
            return !rich->isReadOnly();
        if (auto *spin = qobject_cast<QAbstractSpinBox *>(w))
            return !spin->isReadOnly();
    }
    return false;
}

} // namespace

// The keys of selection mode reach the screen through the application's filter while the mode
// is on, before the focused widget sees them.
class ChatScreen::SelectionKeys : public QObject {
public:
    explicit SelectionKeys(ChatScreen *screen) : _screen(screen) { qApp->installEventFilter(this); }
    ~SelectionKeys() override { qApp->removeEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        auto *widget = qobject_cast<QWidget *>(watched);
        if (!widget || widget->window() != _screen->window())
            return false;
        return _screen->_selectionKey(*static_cast<QKeyEvent *>(event));
    }

private:
    ChatScreen *_screen;
};

void ChatScreen::_exitSelection()
{
    _selection->exit();
}

void ChatScreen::_selectionModeChanged()
{
    const bool on = _selection->active();
    if (_disposed || on == _selectionMode)
        return;
    _selectionMode = on;
    if (on) {
        // The check column slides in.
        if (reducedMotion()) {
            _selectionSlide->setValue(1);
        } else {
            _selectionSlide->setValue(0);
            _selectionSlide->forward();
        }
        if (QWidget *focus = QApplication::focusWidget();
            focus && (focus == _composer || _composer->isAncestorOf(focus)))
            focus->clearFocus();
        _selectionKeys = std::make_unique<SelectionKeys>(this);
    } else {
        _selectionKeys.reset();
    }
    _rebuild();
    _list->refresh();
}

std::optional<RowActions::SelectionLook> ChatScreen::_selectionLook(qint64 id, const QList<qint64> &unit) const
{
    if (!_selection->active())
        return std::nullopt;
    const QSet<qint64> &ids = _selection->ids.value();
    RowActions::SelectionLook look;
    look.checked = ids.contains(id);
    look.washed = std::any_of(unit.cbegin(), unit.cend(), [&ids](qint64 one) { return ids.contains(one); });
    look.slide = _selectionSlide->value();
    return look;
}

void ChatScreen::_tapRow(qint64 id, int seg, const QList<qint64> &unit, bool shift)
{
    MessageSelection &selection = *_selection;
    const int index = _list->_rowIndex(id, seg);
    if (shift && selection.anchor && index != -1 && *selection.anchor < _list->rows().size()) {
        // The range joins the selection; the anchor stays.
        if (!selection.setRange(_rangeUnits(selection.ids.value(), *selection.anchor, index)))
            _capToast();
        return;
    }
    if (!selection.toggle(unit)) {
        _capToast();
        return;
    }
    selection.anchor = index == -1 ? std::nullopt : std::optional<int>(index);
}

SelectionRange ChatScreen::_rangeUnits(const QSet<qint64> &base, int from, int to) const
{
    SelectionRange range(base);
    const QList<MessageRow> &rows = _list->rows();
    const int step = to >= from ? 1 : -1;
    for (int i = from; !range.stopped(); i += step) {
        if (i >= 0 && i < rows.size() && !_list->_isStartRow(rows[i])) {
            const MessageRow &row = rows[i];
            if (row.messages.size() == 1 && !row.messages.first().inAlbum())
                range.add(row.messages.first().id);
            else
                range.add(_list->_rowUnit(row));
        }
        if (i == to)
            break;
    }
    return range;
}

void ChatScreen::_capToast()
{
    toast(this, doz::tr("Chỉ chọn được tối đa 100 tin mỗi lần."), ToastKind::notice);
}

void ChatScreen::_enterSelection(const QList<qint64> &ids, qint64 id, int seg)
{
    if (!_selection->enter(ids)) {
        _capToast();
        return;
    }
    const QList<MessageRow> rows = _list->rowPainter().rowsOf(_state.chatsState().window(_chatId));
    const int index = doz::_rowIndex(rows, id, seg);
    _selection->anchor = index >= 0 ? std::optional<int>(index) : std::nullopt;
    // A pointer still down goes on selecting by dragging from this row.
    if (index >= 0 && _dragSelect)
        _dragSelect->begin(index);
}

bool ChatScreen::_selectionKey(const QKeyEvent &event)
{
    if (event.type() != QEvent::KeyPress || event.isAutoRepeat())
        return false;
    if (!_selection->active() || !isCurrentRoute())
        return false;
    // A dialog, menu or sheet over the screen keeps its keys.
    if (popupOnTop() || Navigator::popupRoute() || QApplication::activeModalWidget()
        || QApplication::activePopupWidget())
        return false;
    if (typingFocus())
        return false;
    if (event.matches(QKeySequence::SelectAll)) {
        _selectAll();
        return true;
    }
    if (event.matches(QKeySequence::Copy)) {
        detach(_copySelection(), "copy selection");
        return true;
    }
    if (event.key() == Qt::Key_Delete || event.key() == Qt::Key_Backspace) {
        detach(_deleteSelection(), "delete selection");
        return true;
    }
    return false;
}

void ChatScreen::_selectAll()
{
    const QList<ChatMessage> &window = _state.chatsState().window(_chatId);
    // A bot chat's own "/start" commands are not selected.
    const std::optional<BotInfo> partner = _partner();
    const bool botChat = !_isSaved() && !_person() && !isGroupChat(_chatId) && !(partner && partner->isGroup);
    std::optional<QString> username;
    if (partner && !partner->username.isEmpty())
        username = partner->username;
    // Newest first, up to the first unit that passes the cap: the newest units win, with no notice
    // on this path.
    SelectionRange range;
    for (auto it = window.crbegin(); it != window.crend() && !range.stopped(); ++it) {
        const ChatMessage &m = *it;
        if (botChat && isStartMark(m, false, username))
            continue;
        if (m.inAlbum()) {
            // An album is taken whole at its newest message.
            if (!range.contains(m.id))
                range.add(_list->albumIds(*m.album));
            continue;
        }
        range.add(m.id);
    }
    _selection->setRange(std::move(range));
}

void ChatScreen::_dragStart()
{
    _dragStartSet = _selection->ids.value();
    _dragAnchor.reset();
    _dragCapTold = false;
}

void ChatScreen::_dragRange(int p, int q)
{
    const QList<MessageRow> &rows = _list->rows();
    int a = p;
    if (!_dragAnchor) {
        if (p < 0 || p >= rows.size())
            return;
        _dragAnchor = std::make_pair(rows[p].messages.first().id, rows[p].segment);
    } else {
        // Found again each step: older rows loaded while scrolling move the indexes.
        a = _list->_rowIndex(_dragAnchor->first, _dragAnchor->second);
        if (a == -1)
            return;
    }
    if (q < 0 || q >= rows.size())
        return;
    _selection->anchor = a;
    if (!_selection->setRange(_rangeUnits(_dragStartSet, a, q)) && !_dragCapTold) {
        _dragCapTold = true;
        _capToast();
    }
}

} // namespace doz
