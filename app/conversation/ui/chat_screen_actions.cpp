// The conversation's actions on messages: copying, forwarding and deleting the selection, the
// selection bar that offers them, and deleting or saving to the Saved chat from a bubble's menu.

#include "conversation/ui/chat_screen.h"

#include "api/api_exception.h"
#include "base/detach.h"
#include "conversation/ui/chat_screen_seams.h"
#include "forward/ui/forwarding.h"
#include "l10n/l10n.h"
#include "models/chat_summary.h"
#include "selection/copy_format.h"
#include "state/message_selection.h"
#include "state/chats_state.h"
#include "state/home_state.h"
#include "state/sends_state.h"
#include "state/state.h"
#include "widgets/controls/dialogs.h"
#include "conversation/ui/delete_actions.h"
#include "selection/ui/selection_bar.h"

#include <QPointer>

#include <algorithm>

namespace doz {

namespace {

// Built outside the coroutines: string literals there trip the compiler.
TrValues countOf(qint64 n)
{
    return {{QStringLiteral("n"), QString::number(n)}};
}

// One message has its own sentence without a number; any other count fills the placeholder, so 3
// gives "Đã sao chép 3 tin".
QString copiedText(qsizetype n)
{
    return n == 1 ? doz::tr("Đã sao chép 1 tin") : doz::trf("Đã sao chép {n} tin", countOf(n));
}

} // namespace

// The result follows the order of the chat's window, not the order in which messages were picked.
// An id whose message is not in the window is skipped, so the list can be shorter than the id set,
// or empty.
QList<ChatMessage> ChatScreen::_selectedMessages() const
{
    const QSet<qint64> &ids = _selection->ids.value();
    QList<ChatMessage> selected;
    if (ids.isEmpty())
        return selected;
    for (const ChatMessage &m : _state.chatsState().window(_chatId))
        if (ids.contains(m.id))
            selected.append(m);
    return selected;
}

// Searches by id in the window of the message's own botId, or of the open chat when botId is 0.
// When nothing matches, the caller's copy comes back unchanged, so there is always a message to
// work with.
ChatMessage ChatScreen::_latest(const ChatMessage &message) const
{
    for (const ChatMessage &m : _state.chatsState().window(message.botId != 0 ? message.botId : _chatId))
        if (m.id == message.id)
            return m;
    return message;
}

void ChatScreen::_refreshSelectionBar()
{
    if (_disposed || !_selectionBar || !_selectionMode)
        return;
    const QList<ChatMessage> selected = _selectedMessages();
    SelectionBar::Inputs inputs;
    // Counted from the ids, not from the messages found, so a selected message outside the window
    // still counts.
    inputs.count = _selection->ids.value().size();
    // A message the server has not confirmed yet cannot be forwarded.
    inputs.forwardReady = std::none_of(selected.cbegin(), selected.cend(),
                                       [](const ChatMessage &m) { return m.pending; });
    inputs.blockedReason = _state.chatsState().deleteBlockedReason(_chatId, selected);
    inputs.busy = _selectionBusy->value();
    const auto &user = _state.user();
    inputs.canForward = user && user->features.peopleChat;
    _selectionBar->setInputs(std::move(inputs));
}

// A person's name comes first, then the bot's, looked up by the open chat's id. A message with
// neither counts as the account's own. An unknown bot or a missing user gives an empty name.
QString ChatScreen::_nameOf(const ChatMessage &message) const
{
    if (message.from)
        return message.from->name;
    if (message.fromBot) {
        const auto &bots = _state.chatsState().bots();
        const auto found = bots.constFind(_chatId);
        return found == bots.cend() ? QString() : found->name();
    }
    const auto &user = _state.user();
    return user ? user->name : QString();
}

QCoro::Task<> ChatScreen::_copySelection()
{
    const QList<ChatMessage> messages = _selectedMessages();
    if (messages.isEmpty() || _selectionBusy->value())
        co_return;
    copyText(copyMessagesText(messages, [this](const ChatMessage &m) { return _nameOf(m); }));
    const qsizetype n = messages.size();
    toast(this, copiedText(n), ToastKind::success);
    _selection->exit();
}

QCoro::Task<> ChatScreen::_forwardSelection()
{
    if (_selectionBusy->value())
        co_return;
    QList<ChatMessage> messages = _selectedMessages();
    // _latest may look in another window, the one botId names, so the pending check below has to
    // run on the refreshed copies.
    for (ChatMessage &m : messages)
        m = _latest(m);
    if (messages.isEmpty()
        || std::any_of(messages.cbegin(), messages.cend(), [](const ChatMessage &m) { return m.pending; }))
        co_return;
    // The callback may run after the screen is gone; the QPointer is null by then and the
    // selection is left alone.
    QPointer<ChatScreen> self(this);
    auto forward = forwardMessages(this, _state, messages, [self] {
        if (self)
            self->_selection->exit();
    });
    co_await std::move(forward);
}

QCoro::Task<> ChatScreen::_deleteSelection()
{
    if (_selectionBusy->value())
        co_return;
    const QList<ChatMessage> messages = _selectedMessages();
    if (messages.isEmpty())
        co_return;
    QPointer<ChatScreen> self(this);
    auto deletion = confirmAndDelete(this, _state, _chatId, messages, _selectionBusy.get());
    const bool deleted = co_await std::move(deletion);
    // The screen can be destroyed during the wait, so self is tested before any member is touched.
    // Without a deletion the selection stays as it was.
    if (deleted && self)
        self->_selection->exit();
}

// Unlike _deleteSelection, this neither passes the busy flag nor leaves selection mode. The list
// is taken by value, so the coroutine keeps its own copy while it waits.
QCoro::Task<> ChatScreen::_deleteFromMenu(QList<ChatMessage> messages)
{
    // The menu has closed by now: the screen is the context.
    for (ChatMessage &m : messages)
        m = _latest(m);
    auto deletion = confirmAndDelete(this, _state, _chatId, messages);
    co_await std::move(deletion);
}

QCoro::Task<> ChatScreen::_saveToSaved(QList<ChatMessage> messages)
{
    const auto &user = _state.user();
    if (!user)
        co_return;
    // The id is copied because user refers into the state, which may hold another account, or
    // none, when the reply arrives.
    const qint64 self = user->id;
    for (ChatMessage &m : messages)
        m = _latest(m);
    QPointer<ChatScreen> guard(this);
    AppState *state = &_state;
    // Captures the state and the id but not the screen, so it can still be asked once the screen
    // has gone.
    const auto sameAccount = [state, self] { return state->user() && state->user()->id == self; };
    auto request = _state.sends().saveToSavedReply(messages);
    ForwardReply reply;
    try {
        reply = co_await std::move(request);
    } catch (const ApiException &error) {
        if (guard && sameAccount())
            toast(guard,
                  error.status == 404 && error.code == QLatin1String("message_gone") ? doz::tr("Tin gốc không còn")
                                                                                     : error.message,
                  ToastKind::refusal);
        co_return;
    }
    if (!guard || !sameAccount())
        co_return;
    // Files still being copied mean the message is not in Saved yet, so the notice replaces the
    // success toast and its open button. With copying at 2 it reads "Đang chép 2 tệp…".
    if (reply.copying > 0) {
        toast(guard, doz::trf("Đang chép {n} tệp…, tin sẽ hiện khi xong", countOf(reply.copying)), ToastKind::notice);
        co_return;
    }
    // The button may be pressed much later, so the account is compared again at that moment. The
    // Saved chat is opened by the user's own id.
    toast(guard, doz::tr("Đã lưu vào Tin nhắn lưu trữ"), ToastKind::success,
          ToastAction{doz::tr("Mở"), [state, self, sameAccount] {
                          if (sameAccount())
                              state->home().requestOpen(self);
                      }});
}

} // namespace doz
