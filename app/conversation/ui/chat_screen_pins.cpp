// The conversation's side of deleted messages and pins: what a deletion or a clearing takes from
// the composer and the selection, whether pinning is offered, and the pin dialog's run.

#include "conversation/ui/chat_screen.h"

#include "conversation/ui/composer.h"
#include "conversation/ui/composer_seams.h"
#include "l10n/l10n.h"
#include "state/chat_gone.h"
#include "state/chats_state.h"
#include "state/files.h"
#include "state/state.h"
#include "widgets/controls/dialogs.h"

#include <QPointer>

namespace doz {

void ChatScreen::_messagesDeleted()
{
    const std::optional<DeletedMessages> notice = _state.chatsState().deletedMessages.value();
    if (_disposed || !notice || notice->chatId != _chatId)
        return;
    const auto gone = [&notice](const std::optional<ChatMessage> &message) {
        return message && (notice->ids.contains(message->id) || (notice->upTo && message->id <= *notice->upTo));
    };
    bool rebuild = false;
    if (notice->upTo) {
        // A clearing: selection ends, and an emptied chat shows its intro again.
        setSelectionMode(false);
        if (_state.chatsState().window(_chatId).isEmpty()) {
            ++_clearedGeneration;
            rebuild = true;
        }
    }
    if (gone(_composerFlow->replyTo())) {
        _composerFlow->clearReply();
        rebuild = true;
    }
    ComposerPicks picks = _composerFlow->_choices();
    if (picks.removeIf([&gone](const ComposerPick &pick) { return gone(pick.message); }) > 0) {
        _composerFlow->_setChoices(picks);
        rebuild = true;
    }
    if (gone(_composerFlow->editing())) {
        // The edit goes; what was typed before it comes back and is kept as the draft.
        _composerFlow->_restoreCompose();
        _composerFlow->_saveDraft();
        rebuild = true;
    }
    if (rebuild)
        _rebuild();
}

bool ChatScreen::_gone(const std::optional<ChatMessage> &message) const
{
    return message && _state.chatsState().isDeleted(_chatId, message->id);
}

bool ChatScreen::_isGone() const
{
    return _state.files().isGone(_chatId) && !_isSaved();
}

bool ChatScreen::_canPin(const std::optional<BotInfo> &info) const
{
    const ChatsState &chats = _state.chatsState();
    if (!info || chats.pinsHidden(_chatId) || !chats.pinSnapshot(_chatId))
        return false;
    return !info->isGroup || info->managesGroup();
}

std::optional<qint64> ChatScreen::_pinnedIn(const QList<ChatMessage> &messages) const
{
    const std::optional<PinSnapshot> snapshot = _state.chatsState().pinSnapshot(_chatId);
    if (!snapshot)
        return std::nullopt;
    for (const ChatMessage &message : messages) {
        if (snapshot->isPinned(message.id))
            return message.id;
    }
    return std::nullopt;
}

QCoro::Task<> ChatScreen::_pin(ChatMessage message)
{
    QPointer<ChatScreen> self(this);
    AppState &state = _state;
    const qint64 chat = _chatId;
    const std::optional<BotInfo> info = _partner();
    const bool group = info && info->isGroup;
    const bool saved = _isSaved();
    const bool person = info && info->isPerson;
    const bool canRemember = !group && !saved && !person;

    QString sender;
    if (message.from && !message.from->name.isEmpty())
        sender = message.from->name;
    else if (message.fromBot)
        sender = group ? QString() : (info ? info->name() : QString());
    else
        sender = state.user() ? state.user()->name : QString();

    auto remembered = std::make_shared<std::optional<bool>>();
    PinDialogArgs args;
    args.chatName = info ? info->name() : QString();
    args.group = group;
    args.message = message;
    args.pin = [&state, chat, id = message.id]() { return state.chatsState().pinMessage(chat, id); };
    if (canRemember) {
        args.remember = [&state, chat, id = message.id, remembered](bool remember) -> QCoro::Task<> {
            auto request = state.chatsState().pinMessage(chat, id, remember);
            co_await std::move(request);
            *remembered = remember;
        };
    }
    args.canRemember = canRemember;
    args.senderName = sender;
    args.snapshot = state.chatsState().pinSnapshot(chat);
    if (saved)
        args.visibilityText = doz::tr("Chỉ mình anh/chị thấy");

    bool pinned = false;
    bool failed = false;
    try {
        if (showPinDialog) {
            auto dialog = showPinDialog(std::move(args));
            pinned = co_await std::move(dialog);
        }
    } catch (...) {
        failed = true;
    }
    if (!self || self->_disposed)
        co_return;
    if (failed)
        toast(self, doz::tr("Không ghim được — thử lại"));
    else if (pinned)
        toast(self, remembered->value_or(false) ? doz::tr("Đã ghim · Bot luôn nhớ") : doz::tr("Đã ghim"));
}

QCoro::Task<> ChatScreen::_unpin(qint64 messageId)
{
    QPointer<ChatScreen> self(this);
    bool failed = false;
    try {
        auto request = _state.chatsState().unpinMessage(_chatId, messageId);
        co_await std::move(request);
    } catch (...) {
        failed = true;
    }
    if (failed && self && !self->_disposed)
        toast(self, doz::tr("Không bỏ ghim được — thử lại"));
}

QCoro::Task<> ChatScreen::_remember(ChatMessage message, bool on)
{
    QPointer<ChatScreen> self(this);
    AppState &state = _state;
    const qint64 chat = _chatId;
    if (!on) {
        bool failed = false;
        try {
            auto request = state.chatsState().pinMessage(chat, message.id, false);
            co_await std::move(request);
        } catch (...) {
            failed = true;
        }
        if (failed && self && !self->_disposed)
            toast(self, doz::tr("Không bỏ nhớ được — thử lại"));
        co_return;
    }
    const std::optional<BotInfo> info = _partner();
    PinDialogArgs args;
    args.chatName = info ? info->name() : QString();
    args.message = message;
    args.pin = []() -> QCoro::Task<> { co_return; };
    args.remember = [&state, chat, id = message.id](bool remember) {
        return state.chatsState().pinMessage(chat, id, remember);
    };
    args.canRemember = true;
    if (message.fromBot)
        args.senderName = args.chatName;
    else
        args.senderName = state.user() ? state.user()->name : QString();
    args.snapshot = state.chatsState().pinSnapshot(chat);
    args.editing = true;
    bool pinned = false;
    bool failed = false;
    try {
        if (showPinDialog) {
            auto dialog = showPinDialog(std::move(args));
            pinned = co_await std::move(dialog);
        }
    } catch (...) {
        failed = true;
    }
    if (!self || self->_disposed)
        co_return;
    if (failed)
        toast(self, doz::tr("Không đổi được — thử lại"));
    else if (pinned)
        toast(self, doz::tr("Đã ghim · Bot luôn nhớ"));
}

} // namespace doz
