// The conversation's side of deleted messages and pins: what a deletion or a clearing takes from
// the composer and the selection, whether pinning is offered, and the pin dialog's run.

#include "conversation/ui/chat_screen.h"

#include "conversation/ui/composer.h"
#include "conversation/ui/composer_seams.h"
#include "l10n/l10n.h"
#include "state/message_selection.h"
#include "state/chat_gone.h"
#include "state/chats_state.h"
#include "state/files.h"
#include "state/state.h"
#include "widgets/controls/dialogs.h"
#include "pins/ui/pin_dialog.h"

#include <QPointer>

#include <memory>
#include <optional>

namespace doz {

namespace {

// Pins one message of a chat; editing: the message is pinned already and only its option changes.
class ChatPinRequest final : public PinRequest {
public:
    ChatPinRequest(AppState &state, qint64 chat, qint64 id, bool editing)
        : _state(state), _chat(chat), _id(id), _editing(editing)
    {
    }
    QCoro::Task<> pin() override
    {
        if (!_editing)
            co_await _state.chatsState().pinMessage(_chat, _id);
    }
    QCoro::Task<> remember(bool on) override
    {
        auto request = _state.chatsState().pinMessage(_chat, _id, on);
        co_await std::move(request);
        _remembered = on;
    }
    // The option the server took, none until it took one.
    std::optional<bool> remembered() const { return _remembered; }

private:
    AppState &_state;
    const qint64 _chat;
    const qint64 _id;
    const bool _editing;
    std::optional<bool> _remembered;
};

} // namespace

void ChatScreen::_messagesDeleted()
{
    const std::optional<DeletedMessages> notice = _state.chatsState().deletedMessages.value();
    if (_disposed || !notice || notice->chatId != _chatId)
        return;
    const auto gone = [&notice](const std::optional<ChatMessage> &message) {
        return message && (notice->ids.contains(message->id) || (notice->upTo && message->id <= *notice->upTo));
    };
    bool rebuild = false;
    if (!notice->upTo && selectionMode())
        _selection->removeIds(notice->ids);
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

QString ChatScreen::_pinSender(const ChatMessage &message, const std::optional<BotInfo> &info) const
{
    if (message.from && !message.from->name.isEmpty())
        return message.from->name;
    if (message.fromBot)
        return info && !info->isGroup ? info->name() : QString();
    return _state.user() ? _state.user()->name : QString();
}

QCoro::Task<bool> ChatScreen::_showPinDialog(PinDialogArgs args)
{
    return doz::showPinDialog(this, PinDialogInputs{.botName = args.chatName,
                                                    .isGroup = args.group,
                                                    .message = args.message,
                                                    .request = args.request,
                                                    .rememberApplies = args.canRemember,
                                                    .senderName = args.senderName,
                                                    .snapshot = args.snapshot,
                                                    .editing = args.editing,
                                                    .visibilityText = args.visibilityText,
                                                    .labels = _parts.pinLabels});
}

QCoro::Task<ChatScreen::PinAsk> ChatScreen::_askPin(PinDialogArgs args)
{
    if (!showPinDialog)
        co_return PinAsk::notPinned;
    // The outcome goes to locals inside the try and is read after it.
    bool pinned = false;
    bool failed = false;
    try {
        auto dialog = showPinDialog(std::move(args));
        const bool answer = co_await std::move(dialog);
        pinned = answer;
    } catch (...) {
        failed = true;
    }
    co_return failed ? PinAsk::failed : (pinned ? PinAsk::pinned : PinAsk::notPinned);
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

    auto request = std::make_shared<ChatPinRequest>(state, chat, message.id, false);
    PinDialogArgs args;
    args.chatName = info ? info->name() : QString();
    args.group = group;
    args.message = message;
    args.request = request;
    args.canRemember = canRemember;
    args.senderName = _pinSender(message, info);
    args.snapshot = state.chatsState().pinSnapshot(chat);
    if (saved)
        args.visibilityText = doz::tr("Chỉ mình anh/chị thấy");

    auto ask = _askPin(std::move(args));
    const PinAsk outcome = co_await std::move(ask);
    if (!self || self->_disposed)
        co_return;
    if (outcome == PinAsk::failed)
        toast(self, doz::tr("Không ghim được — thử lại"), ToastKind::refusal);
    else if (outcome == PinAsk::pinned)
        toast(self, request->remembered().value_or(false) ? doz::tr("Đã ghim · Bot luôn nhớ") : doz::tr("Đã ghim"),
              ToastKind::success);
}

QCoro::Task<> ChatScreen::_unpin(qint64 messageId)
{
    // A double click must not send a second DELETE whose failure would report a pin that is gone.
    if (_unpinning.contains(messageId))
        co_return;
    _unpinning.insert(messageId);
    QPointer<ChatScreen> self(this);
    bool failed = false;
    try {
        auto request = _state.chatsState().unpinMessage(_chatId, messageId);
        co_await std::move(request);
    } catch (...) {
        failed = true;
    }
    if (!self)
        co_return;
    self->_unpinning.remove(messageId);
    if (failed && !self->_disposed)
        toast(self, doz::tr("Không bỏ ghim được — thử lại"), ToastKind::refusal);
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
            toast(self, doz::tr("Không bỏ nhớ được — thử lại"), ToastKind::refusal);
        co_return;
    }
    const std::optional<BotInfo> info = _partner();
    PinDialogArgs args;
    args.chatName = info ? info->name() : QString();
    args.message = message;
    args.request = std::make_shared<ChatPinRequest>(state, chat, message.id, true);
    args.canRemember = true;
    args.senderName = _pinSender(message, info);
    args.snapshot = state.chatsState().pinSnapshot(chat);
    args.editing = true;

    auto ask = _askPin(std::move(args));
    const PinAsk outcome = co_await std::move(ask);
    if (!self || self->_disposed)
        co_return;
    if (outcome == PinAsk::failed)
        toast(self, doz::tr("Không đổi được — thử lại"), ToastKind::refusal);
    else if (outcome == PinAsk::pinned)
        toast(self, doz::tr("Đã ghim · Bot luôn nhớ"), ToastKind::success);
}

} // namespace doz
