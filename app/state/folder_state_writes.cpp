// What the folders send to the server: every change through one queue, each with the version of
// the snapshot held at its turn and one retry after the server said the list changed meanwhile;
// reordering, and the folder-wide mute and read.

#include "state/folder_state.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "l10n/l10n.h"
#include "models/chat_summary.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/state.h"

#include <exception>
#include <memory>
#include <utility>

namespace doz {

namespace {

QString needNetwork()
{
    return doz::tr("Cần mạng để lưu thư mục");
}

QString folderGone()
{
    return doz::tr("Thư mục đã bị xoá ở thiết bị khác");
}

QList<qint64> idsOf(const QList<ChatFolder> &folders)
{
    QList<qint64> ids;
    ids.reserve(folders.size());
    for (const ChatFolder &f : folders)
        ids.append(f.id);
    return ids;
}

// A creation answers with the new folder's id beside the snapshot.
QCoro::Task<FolderSnapshot> keepCreatedId(QCoro::Task<CreatedFolder> create, std::shared_ptr<std::optional<qint64>> id)
{
    CreatedFolder created = co_await create;
    *id = created.id;
    co_return std::move(created.snapshot);
}

QCoro::Task<> keepResult(QCoro::Task<bool> send, std::shared_ptr<bool> result)
{
    *result = co_await send;
}

} // namespace

// --- The write queue ---------------------------------------------------------------------------

QCoro::Task<bool> FolderState::_folderWrite(FolderChange change)
{
    if (!_app.origins().socketUp()) {
        emit _app.warnings(needNetwork());
        co_return false;
    }
    auto check = _app.guard();
    // The turn ends whatever this write's outcome, so a failed write never holds up the next.
    SerialChain::Turn turn = _s().folderWriteChain.take();
    auto previous = turn.wait();
    co_await previous;
    if (!check)
        co_return false;

    auto timedOut = std::make_shared<bool>(false);
    auto result = std::make_shared<bool>(false);
    const Pending send = Pending::of(keepResult(_folderSend(
                                                    check, [timedOut] { return *timedOut; }, std::move(change)),
                                                result));
    try {
        auto bounded = send.within(kFolderWriteLimitMs);
        co_await bounded;
    } catch (const WaitTimedOut &) {
        // The request runs on: a late answer is still taken, its failure no longer told.
        *timedOut = true;
        if (check)
            emit _app.warnings(needNetwork());
        co_return false;
    }
    co_return *result; // co_return-ok: a bool
}

QCoro::Task<bool> FolderState::_folderSend(SessionGuard check, std::function<bool()> timedOut, FolderChange change)
{
    const auto current = [&check] { return bool(check); };
    for (int attempt = 1;; ++attempt) {
        std::optional<QCoro::Task<FolderSnapshot>> request;
        try {
            request = change(_s().folderSnap);
        } catch (const FolderGone &gone) {
            if (current() && !timedOut())
                emit _app.warnings(gone.message);
            co_return false;
        }
        if (!request)
            co_return true;

        std::optional<ApiException> failure;
        try {
            FolderSnapshot answer = co_await *request;
            if (!current())
                co_return false;
            _tookFolders(std::move(answer));
            co_return true;
        } catch (const ApiException &error) {
            failure = error;
        }
        if (!current() || timedOut())
            co_return false;
        if (std::optional<FolderSnapshot> now = FolderSnapshot::fromConflict(*failure)) {
            // The server's list changed since the held one: the next attempt builds on its list.
            _tookFolders(std::move(*now));
            if (attempt < 2)
                continue;
            emit _app.warnings(doz::tr("Thư mục vừa đổi ở thiết bị khác, thử lại"));
            co_return false;
        }
        emit _app.warnings(failure->status == 0 ? needNetwork() : failure->message);
        co_return false;
    }
}

// --- Changes -----------------------------------------------------------------------------------

QCoro::Task<std::optional<qint64>> FolderState::createFolder(QString title, QString emoji, QList<qint64> chats)
{
    Api *api = _app.api;
    auto created = std::make_shared<std::optional<qint64>>();
    auto write = _folderWrite([api, title, emoji, chats, created](const FolderSnapshot &held) {
        return std::optional(keepCreatedId(api->createFolder(held.version, title, emoji, chats), created));
    });
    const bool done = co_await write;
    co_return done ? *created : std::nullopt;
}

QCoro::Task<bool> FolderState::saveFolder(qint64 folderId, QList<qint64> chosen, QString emoji,
                                          QSet<qint64> heldAtStart, QString title)
{
    Api *api = _app.api;
    auto write = _folderWrite([api, folderId, chosen, emoji, heldAtStart,
                               title](const FolderSnapshot &held) -> std::optional<QCoro::Task<FolderSnapshot>> {
        const std::optional<ChatFolder> folder = held.byId(folderId);
        if (!folder)
            throw FolderGone(folderGone());
        // The folder's chats as the server has them now, less those the user took out, then those
        // the user added: a change another device made meanwhile stays.
        const QSet<qint64> chosenSet(chosen.cbegin(), chosen.cend());
        QList<qint64> merged;
        for (qint64 chat : folder->chats()) {
            if (!heldAtStart.contains(chat) || chosenSet.contains(chat))
                merged.append(chat);
        }
        for (qint64 chat : chosen) {
            if (!heldAtStart.contains(chat) && !folder->contains(chat) && !merged.contains(chat))
                merged.append(chat);
        }
        return api->updateFolder(held.version, folderId, merged, emoji, title);
    });
    const bool done = co_await write;
    co_return done;
}

QCoro::Task<bool> FolderState::deleteFolder(qint64 folderId)
{
    Api *api = _app.api;
    auto write = _folderWrite(
        [api, folderId](const FolderSnapshot &held) -> std::optional<QCoro::Task<FolderSnapshot>> {
            // Already gone: what the user asked for holds.
            if (!held.byId(folderId))
                return std::nullopt;
            return api->deleteFolder(held.version, folderId);
        });
    const bool done = co_await write;
    co_return done;
}

QCoro::Task<bool> FolderState::setFolderMember(qint64 folderId, qint64 chatId, bool member)
{
    Api *api = _app.api;
    auto write = _folderWrite(
        [api, folderId, chatId, member](const FolderSnapshot &held) -> std::optional<QCoro::Task<FolderSnapshot>> {
            const std::optional<ChatFolder> folder = held.byId(folderId);
            if (!folder)
                throw FolderGone(folderGone());
            if (folder->contains(chatId) == member)
                return std::nullopt;
            return api->setFolderChat(held.version, folderId, chatId, member);
        });
    const bool done = co_await write;
    co_return done;
}

// --- Reordering --------------------------------------------------------------------------------

QCoro::Task<bool> FolderState::orderFolders(QList<qint64> ids)
{
    if (ids == idsOf(folders()))
        co_return true;
    const qint64 order = ++folderOrderGen;
    _s().pendingFolderOrder = ids;
    setFolderSnap(_s().serverFolders.reordered(ids));
    emit foldersChanged();
    _app.notifyListeners();

    auto check = _app.guard();
    Api *api = _app.api;
    bool done = false;
    std::exception_ptr failure;
    try {
        auto write = _folderWrite([api, ids](const FolderSnapshot &held) {
            // The asked order over the folders of that turn's snapshot; folders it does not name
            // (made meanwhile) keep their order after them.
            return std::optional(api->orderFolders(held.version, idsOf(held.reordered(ids).folders)));
        });
        done = co_await write;
    } catch (...) {
        failure = std::current_exception();
    }
    if (check && folderOrderGen == order && _s().pendingFolderOrder) {
        // The server's order shows again: confirmed after a success, the former one after a failure.
        _s().pendingFolderOrder.reset();
        if (_s().folderSnap != _s().serverFolders) {
            setFolderSnap(_s().serverFolders);
            emit foldersChanged();
            _app.notifyListeners();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return done;
}

QCoro::Task<bool> FolderState::orderShownFolders(QList<qint64> shownIds)
{
    const QSet<qint64> shown(shownIds.cbegin(), shownIds.cend());
    QList<qint64> all;
    qsizetype next = 0;
    for (const ChatFolder &folder : folders()) {
        if (shown.contains(folder.id) && next < shownIds.size())
            all.append(shownIds.at(next++));
        else
            all.append(folder.id);
    }
    auto order = orderFolders(std::move(all));
    const bool done = co_await order;
    co_return done;
}

// --- Folder-wide mute and read -----------------------------------------------------------------

QCoro::Task<> FolderState::muteFolder(qint64 folderId, bool mute)
{
    auto check = _app.guard();
    const Pending previous = _s().folderMuteRuns.value(folderId);
    const Pending run = Pending::of(_muteRun(previous, folderId, mute));
    _s().folderMuteRuns.insert(folderId, run);
    std::exception_ptr failure;
    try {
        auto ended = run.wait();
        co_await ended;
    } catch (...) {
        failure = std::current_exception();
    }
    if (check && _s().folderMuteRuns.value(folderId) == run)
        _s().folderMuteRuns.remove(folderId);
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> FolderState::_muteRun(Pending previous, qint64 folderId, bool mute)
{
    auto check = _app.guard();
    auto before = previous.settled();
    co_await before;
    // A folder that is not held has no chats here (the whole list is not its chats).
    if (!check || !folderById(folderId))
        co_return;
    const QString mode = mute ? QStringLiteral("always") : QString();
    const QList<ChatSummary> chats = _app.chatList().chatsIn(folderId);
    for (const ChatSummary &row : chats) {
        // Unmuting clears "night" too; muting turns "night" into "always".
        const QString now = _app.chatList().chatPref(row.chat.id).mute;
        if (mute ? now == mode : now.isEmpty())
            continue;
        auto save = _app.chatList().setMute(row.chat.id, mode);
        co_await save;
        if (!check)
            co_return;
    }
}

QCoro::Task<> FolderState::readFolder(std::optional<qint64> folderId, HomeTab tab)
{
    if (folderId && !folderById(*folderId))
        co_return;
    QList<Pending> reads;
    for (const ChatSummary &row : _app.chatList().chatsInTab(tab, folderId)) {
        if (_app.chatsState().unread(row.chat.id) > 0)
            reads.append(Pending::of(_app.chatList().readAll(row.chat.id)));
    }
    std::exception_ptr failure;
    for (const Pending &read : std::as_const(reads)) {
        try {
            auto ended = read.wait();
            co_await ended;
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace doz
