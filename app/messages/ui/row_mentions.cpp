/*
 * Opens the chat behind a tapped mention and switches the remember flag of a pinned message.
 * _openMention answers from the known chats if it can; otherwise it detaches _runLookUp, which
 * logs stray failures and wraps _lookUp, where a bot is sought first and a group after a 404.
 * _mentionLookup lets one look-up run at a time. Since the object or its screen may go during a
 * wait, the coroutines keep a weak pointer to _life or a guarded pointer to the screen. _remember
 * works apart from this, through the pin seams.
 */
#include "messages/ui/row_mentions.h"

#include "api/api_exception.h"
#include "base/debug_log.h"
#include "base/detach.h"
#include "l10n/l10n.h"
#include "models/account.h"
#include "models/chat_summary.h"
#include "state/chats_state.h"
#include "state/state.h"
#include "widgets/controls/dialogs.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace doz {

// Null seams are replaced by the default ones, so _seams is set from the start and a call without
// real seams throws instead of meeting a null pointer.
RowMentions::RowMentions(AppState &state, qint64 chatId, QWidget *screen, std::function<void(qint64)> openChat,
                         std::shared_ptr<Seams> seams)
    : _state(state), _chatId(chatId), _screen(screen), _openChat(std::move(openChat)),
      _seams(seams ? std::move(seams) : std::make_shared<Seams>())
{
}

void RowMentions::_openMention(const QString &username)
{
    const auto &bots = _state.chatsState().bots();
    const auto own = bots.constFind(_chatId);
    if (own != bots.cend() && own->username.compare(username, Qt::CaseInsensitive) == 0)
        return;
    for (const BotInfo &bot : bots) {
        // Chats without a username are skipped; the comparison ignores case, so "@Shop" finds
        // "shop".
        if (!bot.username.isEmpty() && bot.username.compare(username, Qt::CaseInsensitive) == 0) {
            if (_openChat)
                _openChat(bot.id);
            return;
        }
    }
    if (_mentionLookup)
        return;
    detach(_runLookUp(username), "mention look-up");
}

QCoro::Task<> RowMentions::_runLookUp(QString username)
{
    // The task starts running when it is called, so the flag is up before _openMention returns and
    // a second tap is ignored. The username is taken by value because the caller's string may be
    // gone before the look-up ends.
    _mentionLookup = true;
    const std::weak_ptr<int> life = _life;
    try {
        co_await _lookUp(username);
    } catch (const std::exception &e) {
        // Nobody awaits this task: a failure the look-up does not handle is logged here.
        zlog(QStringLiteral("mention"), QStringLiteral("look-up failed: %1").arg(QString::fromUtf8(e.what())));
    } catch (...) {
        zlog(QStringLiteral("mention"), QStringLiteral("look-up failed"));
    }
    // Once _life has expired the object is gone, and writing the flag would touch freed memory.
    if (!life.expired())
        _mentionLookup = false;
}

RowMentions::Seams::~Seams() = default;

// Without a seam a call fails the way an unset callback does.
QCoro::Task<qint64> RowMentions::Seams::findBot(QString)
{
    throw std::bad_function_call();
    // Never reached, but it makes the function a coroutine: the exception is kept in the task and
    // surfaces at co_await, where the callers' handlers catch it.
    co_return 0;
}

QCoro::Task<std::optional<qint64>> RowMentions::Seams::findGroup(QString)
{
    throw std::bad_function_call();
    co_return std::nullopt;
}

QCoro::Task<> RowMentions::Seams::pinMessage(qint64, bool)
{
    throw std::bad_function_call();
    co_return;
}

QCoro::Task<bool> RowMentions::Seams::pinDialog(ChatMessage, QString, QString, std::function<QCoro::Task<>(bool)>)
{
    throw std::bad_function_call();
    co_return false;
}

QCoro::Task<> RowMentions::_lookUp(QString username)
{
    QPointer<QWidget> screen = _screen;
    const std::weak_ptr<int> life = _life;
    // C++ allows no co_await inside a catch handler, so this flag carries the 404 out to the group
    // look-up below.
    bool missing = false;
    try {
        const qint64 found = co_await _seams->findBot(username);
        // _life is checked before _openChat, which is a member and may be read only while the
        // object exists.
        if (screen && !life.expired() && _openChat)
            _openChat(found);
        co_return;
    } catch (const ApiException &e) {
        // Only a 404 leads on to the group look-up; another status shows the server's message and
        // ends here.
        if (e.status != 404) {
            if (screen)
                toast(screen, e.message, ToastKind::refusal);
            co_return;
        }
        missing = true;
    }
    if (!missing)
        co_return;
    try {
        const std::optional<qint64> group = co_await _seams->findGroup(username.toLower());
        if (group && screen && !life.expired() && _openChat)
            _openChat(*group);
    } catch (const ApiException &e) {
        if (screen)
            toast(screen, e.status == 404 ? doz::trf("Không tìm thấy @{name}", {{"name", username}}) : e.message,
                  ToastKind::refusal);
    }
}

QCoro::Task<> RowMentions::_remember(ChatMessage message, bool on)
{
    QPointer<QWidget> screen = _screen;
    try {
        // Turning the flag off needs no dialog and shows no toast when it succeeds.
        if (!on) {
            co_await _seams->pinMessage(message.id, false);
            co_return;
        }
        // Stays empty when the chat is not among the known bots, and so does the author of a bot's
        // message; the user's own message takes the account's name instead.
        QString chatName;
        const auto &bots = _state.chatsState().bots();
        if (const auto bot = bots.constFind(_chatId); bot != bots.cend())
            chatName = bot->name();
        QString author = chatName;
        if (!message.fromBot)
            author = _state.user() ? _state.user()->name : QString();
        // The dialog's remember action keeps the seams alive for as long as it can run.
        std::shared_ptr<Seams> seams = _seams;
        const qint64 id = message.id;
        const bool confirmed = co_await seams->pinDialog(
            message, chatName, author,
            [seams, id](bool remember) -> QCoro::Task<> { co_await seams->pinMessage(id, remember); });
        // After the wait only locals are used, so the object itself may be gone by then.
        if (confirmed && screen)
            toast(screen, doz::tr("Đã ghim · Bot luôn nhớ"), ToastKind::success);
    } catch (...) {
        if (screen)
            toast(screen, on ? doz::tr("Không đổi được — thử lại") : doz::tr("Không bỏ nhớ được — thử lại"),
                  ToastKind::refusal);
    }
}

} // namespace doz
