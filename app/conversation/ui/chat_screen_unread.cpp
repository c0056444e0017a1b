// Opening a conversation: the history opens, then the list goes to the message another screen
// asked for, else to the first unread message under its divider with a little of the last read
// message above it, else stays at the newest end; a search jump waiting for the chat runs last.
// Later the unread pill brings the reader back to the first unread message, and the messages the
// reader sees are marked read on the server at a calm pace.

#include "conversation/ui/chat_screen.h"

#include "api/api_exception.h"
#include "appearance/paced.h"
#include "base/detach.h"
#include "conversation/ui/composer.h"
#include "messages/ui/message_list.h"
#include "conversation/ui/unread_jump_pill.h"
#include "messages/ui/unread_rows.h"
#include "desktop/desktop_presence.h"
#include "l10n/l10n.h"
#include "state/home_state.h"
#include "state/chats_state.h"
#include "state/state.h"
#include "widgets/display_settings.h"
#include "widgets/frame_clock.h"
#include "messages/ui/chat_jump.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/swipe_route.h"
#include "widgets/jump_list.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace doz {

namespace {

bool holds(const QList<ChatMessage> &window, qint64 id)
{
    return std::any_of(window.cbegin(), window.cend(), [id](const ChatMessage &m) { return m.id == id; });
}

} // namespace

QCoro::Task<> ChatScreen::_openHistory(bool reload)
{
    QPointer<ChatScreen> self(this);
    AppState *state = &_state;
    const qint64 chatId = _chatId;
    QString problem;
    bool refused = false;
    try {
        co_await state->chatsState().openChat(chatId, reload);
        if (!self || self->_disposed)
            co_return;
        _historySettled = true;
        _historyOpened = true;
        if (const std::optional<qint64> pending = state->chatsState().takePendingJump(chatId)) {
            co_await _list->_jumpTo(*pending, true);
            if (!self || self->_disposed)
                co_return;
            _list->endOpening(false);
        } else {
            co_await _openUnread();
        }
        if (!self || self->_disposed)
            co_return;
        _maybeMarkRead();
        _composerFlow->_memberCommands(true);
        // A search hit opened the chat: its jump runs now, its words highlighted.
        const std::optional<qint64> jump = state->chatsState().takeJump(chatId);
        const QStringList words = state->chatsState().takeOpenHighlight(chatId);
        if (jump) {
            if (!words.isEmpty())
                _list->setOpenHighlight(*jump, words);
            detach(_list->_jumpTo(*jump), "jump");
        }
        co_return;
    } catch (const ApiException &e) {
        problem = e.message;
        refused = e.status == 403 || e.status == 404;
    } catch (...) {
    }
    state->chatsState().dropJump(chatId);
    if (!self || self->_disposed)
        co_return;
    _openHistoryFailed(problem.isEmpty() ? doz::tr("Không tải được cuộc trò chuyện.") : problem, refused);
}

void ChatScreen::_openHistoryFailed(const QString &text, bool refused)
{
    _list->endOpening(false);
    if (_state.chatsState().hasWindow(_chatId)) {
        toast(this, text, ToastKind::refusal);
        return;
    }
    _historyError = text;
    if (refused)
        _historyErrorText = text;
    else
        _historyErrorText.reset();
    _rebuild();
}

QCoro::Task<> ChatScreen::_openUnread()
{
    QPointer<ChatScreen> self(this);
    std::exception_ptr failure;
    try {
        co_await _openUnreadSteps(_list->jumpGeneration());
    } catch (...) {
        failure = std::current_exception();
    }
    // However the opening went, it ends here.
    if (self && !self->_disposed)
        self->_list->endOpening(true);
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> ChatScreen::_openUnreadSteps(int generation)
{
    QPointer<ChatScreen> self(this);
    const auto gone = [self] { return !self || self->_disposed; };
    const auto superseded = [self, generation] {
        return !self || self->_disposed || self->_list->jumpGeneration() != generation;
    };
    ChatsState &chats = _state.chatsState();
    const qint64 chatId = _chatId;
    const auto complete = [this] { return _state.chatsState().isAtStart(_chatId); };

    if (chats.unread(chatId) > 0) {
        _unreadFrom = chats.readId(chatId);
    } else {
        _unreadFrom.reset();
        co_return;
    }
    _prepareOpeningOrigin();
    _rebuild();
    if (chats.window(chatId).isEmpty())
        co_return;

    // The read mark lies before the loaded window: load around it, else older pages.
    const qint64 c = *_unreadFrom;
    const auto boundaryMissing = [&chats, chatId, c, complete] {
        const QList<ChatMessage> window = chats.window(chatId);
        return !complete() && !window.isEmpty() && c < window.first().id;
    };
    if (boundaryMissing()) {
        bool found = false;
        if (c >= 1) {
            found = co_await chats.openAround(chatId, c);
            if (gone())
                co_return;
            if (superseded()) {
                // The load replaced the window under the reader's jump: that jump starts again.
                const std::optional<qint64> target = _list->jumpTarget();
                if (target && !_list->jumpAroundRuns(_list->jumpGeneration()) && !holds(chats.window(chatId), *target))
                    co_await _list->_jumpTo(*target, _list->jumpFromSource());
                co_return;
            }
        }
        // The chat's server does not have the read mark (or there is none): older pages until
        // the boundary is loaded, at most kOpeningOlderPages of them.
        for (int pages = 0; !found && pages < kOpeningOlderPages && !superseded(); ++pages) {
            const QList<ChatMessage> window = chats.window(chatId);
            if (complete() || window.isEmpty() || c >= window.first().id)
                break;
            const qint64 oldest = window.first().id;
            co_await chats.loadOlder(chatId);
            if (gone())
                co_return;
            const QList<ChatMessage> after = chats.window(chatId);
            if (after.isEmpty() || after.first().id == oldest)
                break;
        }
    }

    if (!superseded() && !_unreadPillTarget) {
        const QList<ChatMessage> window = chats.window(chatId);
        if (complete() || (!window.isEmpty() && c >= window.first().id)) {
            for (const ChatMessage &message : window)
                if (message.fromBot && !message.pending && message.id > c) {
                    _unreadPillTarget = message.id;
                    break;
                }
        }
    }

    co_await endOfFrame();
    if (superseded() || !_list->view()->hasPosition())
        co_return;
    // All unread messages already show from the newest end: nothing moves.
    if (_list->_atEnd() && !_state.chatsState().hasNewer(chatId)) {
        const std::optional<QRectF> divider = _list->dividerGlobalRect();
        if (divider && divider->top() >= _list->view()->viewportGlobalRect().top())
            co_return;
    }
    co_await _placeAtUnread(false);
}

QCoro::Task<bool> ChatScreen::_placeAtUnread(bool animate)
{
    QPointer<ChatScreen> self(this);
    const int generation = _list->jumpGeneration();
    const auto stopped = [self, generation] {
        return !self || self->_disposed || self->_list->jumpGeneration() != generation
               || !self->_list->view()->hasPosition();
    };
    if (!_unreadFrom || !_list->view()->hasPosition())
        co_return false;
    const qint64 from = *_unreadFrom;
    const QList<MessageRow> rows = _list->rows();
    const int position = _firstUnreadRow(rows, from);
    if (position < 0)
        co_return false;
    const qint64 target = *_firstUnreadIn(rows[position], from);
    RowJump &jump = _list->jump();
    jump.target = target;
    const bool revealed = co_await jump.reveal(_list->itemCount(), _list->indexOfRow(position), !animate, 0, 0);
    if (!revealed || stopped())
        co_return false;

    // How far the divider's top is from where it belongs; none while something is not laid out.
    const auto delta = [self, target]() -> std::optional<double> {
        ChatMessageList *list = self->_list;
        const std::optional<QRectF> divider = list->dividerGlobalRect();
        const JumpItemRef row = list->jump().contextOf(target);
        if (!divider || !row || !list->view()->globalRectOf(*row))
            return std::nullopt;
        const double above = std::min(self->_unreadAnchorHeight().value_or(0), double(kUnreadAnchorMax));
        return list->view()->viewportGlobalRect().top() + kUnreadAbove + above - divider->top();
    };
    JumpListView *view = _list->view();
    for (int move = 0; move < 4; ++move) {
        const std::optional<double> d = delta();
        if (!d)
            co_return false;
        if (std::abs(*d) < 0.5)
            co_return true;
        const bool origin = _list->listOrigin().has_value();
        const double lower = origin ? view->minExtent() : 0;
        const double next = std::clamp(view->pixels() + *d, lower, std::max(lower, view->maxExtent()));
        if (move == 0 && animate && !origin)
            co_await view->animateTo(next, kToUnreadMs, true);
        else
            view->jumpTo(next);
        if (stopped())
            co_return false;
        co_await endOfFrame();
        if (stopped())
            co_return false;
    }
    const std::optional<double> d = delta();
    co_return d &&std::abs(*d) < 1;
}

void ChatScreen::_prepareOpeningOrigin()
{
    if (!_list->opening() || _list->listOrigin() || _list->jumpGeneration() != 0)
        return;
    const auto pending = _state.home().pendingJump();
    if ((pending && pending->first == _chatId) || _state.chatsState().hasNewer(_chatId))
        return;
    const ChatsState &chats = _state.chatsState();
    if (!_unreadFrom || chats.unread(_chatId) == 0 || !chats.hasWindow(_chatId))
        return;
    const QList<ChatMessage> window = chats.window(_chatId);
    if (window.isEmpty())
        return;
    if (!_state.chatsState().isAtStart(_chatId) && *_unreadFrom < window.first().id)
        return;
    // The rows of the window as it stands now; the list builds them again right after.
    const QList<MessageRow> rows = _list->rowsOf(window);
    const int position = _firstUnreadRow(rows, *_unreadFrom);
    if (position < 0 || !ChatMessageList::_crossesLongText(rows, position))
        return;
    // Long texts below the first unread row: the list is built around that row, so that it is
    // laid out exactly instead of estimated.
    _list->setOpeningOrigin(rows[position].messages.last().id, 0);
}

std::optional<double> ChatScreen::_unreadAnchorHeight() const
{
    if (!_unreadFrom)
        return std::nullopt;
    const QList<MessageRow> &rows = _list->rows();
    const int position = _firstUnreadRow(rows, *_unreadFrom);
    if (position <= 0)
        return std::nullopt;
    const MessageRow &above = rows[position - 1];
    if (above.messages.isEmpty())
        return std::nullopt;
    const JumpItemRef row = _list->jump().contextOfSegment(above.messages.last().id, above.segment);
    if (!row || !_list->view()->globalRectOf(*row))
        return std::nullopt;
    return double(row->height);
}

QCoro::Task<> ChatScreen::_toUnread()
{
    const ChatsState &chats = _state.chatsState();
    if (!_unreadPillTarget || !_unreadFrom || chats.unread(_chatId) == 0)
        co_return;
    const qint64 first = *_unreadPillTarget;
    QPointer<ChatScreen> self(this);
    if (holds(chats.window(_chatId), first)) {
        _list->supersedeJumps(first);
    } else {
        const int before = _list->jumpGeneration();
        co_await _list->_jumpTo(first);
        if (!self || self->_disposed || self->_list->jumpGeneration() != before + 1
            || !holds(self->_state.chatsState().window(self->_chatId), first))
            co_return;
    }
    co_await _placeAtUnread(!reducedMotion());
}

void ChatScreen::_queueUnreadPill()
{
    if (_disposed || _unreadPillQueued)
        return;
    _unreadPillQueued = true;
    QPointer<ChatScreen> self(this);
    FrameClock::instance().afterFrame(this, [self] {
        if (!self)
            return;
        self->_unreadPillQueued = false;
        if (self->_disposed)
            return;
        const ChatMessageList &list = *self->_list;
        bool shown = !list.opening() && self->_unreadFrom && self->_state.chatsState().unread(self->_chatId) > 0
                     && self->_unreadPillTarget;
        if (shown) {
            // The first unread message is scrolled out above the viewport.
            const QList<qint64> visible = self->_list->jump().visibleIds(0);
            shown = !visible.isEmpty()
                    && *self->_unreadPillTarget < *std::min_element(visible.cbegin(), visible.cend());
        }
        if (shown != self->_unreadPillShown) {
            self->_unreadPillShown = shown;
            self->_placeUnreadPill();
        }
    });
}

void ChatScreen::_maybeMarkRead()
{
    if (_disposed || _list->opening() || _list->readHeld() || _readQueued)
        return;
    _readQueued = true;
    QPointer<ChatScreen> self(this);
    FrameClock::instance().afterFrame(this, [self] {
        if (!self)
            return;
        self->_readQueued = false;
        self->_readCheck();
    });
}

void ChatScreen::_readCheck()
{
    if (_disposed || _list->opening() || _list->readHeld())
        return;
    if (!pageActive())
        return;
    const AppLifecycle lifecycle = pacedLifecycle();
    if (lifecycle != AppLifecycle::unknown && lifecycle != AppLifecycle::resumed)
        return;
    if (Route::of(this) && !isCurrentRoute())
        return;
    ChatsState &chats = _state.chatsState();
    if (chats.unread(_chatId) == 0)
        return;
    if (_state.chatsState().hasNewer(_chatId) && !_unreadFrom)
        return;
    const QList<qint64> visible = _list->jump().visibleIds(0, 0);
    qint64 target = 0;
    for (const ChatMessage &message : chats.window(_chatId))
        if (!message.pending && message.id > target && visible.contains(message.id))
            target = message.id;
    if (target <= chats.readId(_chatId))
        return;
    const qint64 now = Clock::current().nowMs();
    const qint64 elapsed = _lastRead ? now - *_lastRead : 1000;
    if (elapsed >= kReadEveryMs) {
        _lastRead = now;
        detach(chats.markRead(_chatId, target), "mark read");
        return;
    }
    if (_readTimer.isActive())
        return;
    QPointer<ChatScreen> self(this);
    _readTimer.start(kReadEveryMs - elapsed, [self] {
        if (!self)
            return;
        self->_maybeMarkRead();
        // The check runs after a frame even when nothing else changes.
        if (self->_list)
            self->_list->view()->viewport()->update();
    });
}

} // namespace doz
