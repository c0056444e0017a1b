// The folders as the home shows them: the held snapshot and how a server snapshot replaces it,
// the folders and badges of each section, the selection, and the loads of a session. The server's
// last snapshot is kept in the device store too, so that a start without the server shows the
// folders at once.

#include "state/folder_state.h"

#include "api/api.h"
#include "base/detach.h"
#include "models/chat_summary.h"
#include "models/user_settings.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/home_state.h"
#include "state/origins_state.h"
#include "state/prefs_state.h"
#include "state/session.h"
#include "state/session_state.h"
#include "state/state.h"
#include "state/store_binding.h"
#include "store/store_recorder.h"

#include <QJsonArray>
#include <QJsonObject>

#include <QSet>

#include <utility>

namespace doz {

namespace {

// The server's form of a snapshot, which FolderSnapshot::fromJson reads back.
QJsonObject keptFoldersJson(const FolderSnapshot &snapshot)
{
    QJsonArray folders;
    for (const ChatFolder &folder : snapshot.folders) {
        QJsonArray chats;
        for (qint64 chat : folder.chats())
            chats.append(chat);
        folders.append(
            QJsonObject{{"id", folder.id}, {"title", folder.title}, {"emoji", folder.emoji}, {"chats", chats}});
    }
    return QJsonObject{{"version", snapshot.version}, {"folders", folders}};
}

} // namespace

FolderState::Fields &FolderState::_s()
{
    return _app.current().part<Fields>();
}

const FolderState::Fields &FolderState::_s() const
{
    return _app.current().part<Fields>();
}

const FolderSnapshot &FolderState::folderSnap() const
{
    return _s().folderSnap;
}

void FolderState::setFolderSnap(FolderSnapshot snapshot)
{
    _s().folderSnap = std::move(snapshot);
    _app.chatList()._memo().clear();
}

const FolderSnapshot &FolderState::serverFolders() const
{
    return _s().serverFolders;
}

const std::optional<QList<qint64>> &FolderState::pendingFolderOrder() const
{
    return _s().pendingFolderOrder;
}

bool FolderState::foldersTaken() const
{
    return _s().foldersTaken;
}

const Pending &FolderState::foldersLoading() const
{
    return _s().foldersLoading;
}

const QHash<qint64, Pending> &FolderState::folderMuteRuns() const
{
    return _s().folderMuteRuns;
}

const QList<ChatFolder> &FolderState::folders() const
{
    return _s().folderSnap.folders;
}

std::optional<ChatFolder> FolderState::folderById(qint64 folderId) const
{
    return _s().folderSnap.byId(folderId);
}

bool FolderState::isFolderMember(qint64 folderId, qint64 chatId) const
{
    const std::optional<ChatFolder> folder = folderById(folderId);
    return folder && folder->contains(chatId);
}

bool FolderState::folderFull(qint64 folderId) const
{
    const std::optional<ChatFolder> folder = folderById(folderId);
    return folder && folder->size() >= kMaxFolderChats;
}

bool FolderState::canCreateFolder() const
{
    return folders().size() < kMaxFolders;
}

void FolderState::_tookFolders(FolderSnapshot snapshot)
{
    // An equal version is taken: a write's answer may repeat the version a live event brought.
    if (snapshot.version < _s().folderSnap.version)
        return;
    _s().foldersTaken = true;
    if (snapshot != _s().serverFolders)
        _app.storeBinding().recorder().keep(kKeptFoldersKey, keptFoldersJson(snapshot));
    _s().serverFolders = snapshot;
    const std::optional<QList<qint64>> &pending = _s().pendingFolderOrder;
    setFolderSnap(pending ? snapshot.reordered(*pending) : std::move(snapshot));

    // A folder that is gone stops being selected in every section.
    QSet<qint64> held;
    for (const ChatFolder &folder : _s().folderSnap.folders)
        held.insert(folder.id);
    _app.home().dropGoneFolders(held);
    emit foldersChanged();
    _app.notifyListeners();
}

FolderState::FolderState(AppState &app) : StateConcern(app)
{
    // The own socket up (again): the load entering the session started is taken over, or they load.
    QObject::connect(&_app.origins(), &OriginsState::socketCameUp, &_links, [this](const QString &origin) {
        if (origin.isEmpty())
            _homeSocketUp();
    });
    QObject::connect(&_app.storeBinding(), &StoreBinding::keptFromStore, &_links,
                     [this](const KeptValues &kept) { _restoreFolders(kept); });
}

void FolderState::_restoreFolders(const KeptValues &kept)
{
    const auto found = kept.find(kKeptFoldersKey);
    // Whatever this session holds already is at least as new.
    if (found == kept.end() || _s().foldersTaken || _s().folderSnap.version > 0)
        return;
    try {
        FolderSnapshot snapshot = FolderSnapshot::fromJson(found->second);
        _s().serverFolders = snapshot;
        setFolderSnap(std::move(snapshot));
        emit foldersChanged();
    } catch (const std::exception &) {
        // A kept value this version cannot read: the server's list comes with the session.
    }
}

QCoro::Task<> FolderState::loadFolders()
{
    auto check = _app.guard();
    FolderSnapshot answer;
    try {
        auto fetch = _app.api->folders();
        answer = co_await fetch;
    } catch (...) {
        // The held snapshot stays; the next load or live event brings the folders.
        co_return;
    }
    if (!check)
        co_return;
    _tookFolders(std::move(answer));
}

void FolderState::_startLoading()
{
    _s().foldersLoading = Pending::of(loadFolders());
}

void FolderState::_homeSocketUp()
{
    if (!_app.user())
        return;
    const Pending loading = std::exchange(_s().foldersLoading, Pending());
    if (loading.isNull())
        detach(loadFolders(), "folders load");
    else
        detach(_loadAfter(loading), "folders load");
}

QCoro::Task<> FolderState::_loadAfter(Pending loading)
{
    auto check = _app.guard(SessionGuard::account);
    auto settled = loading.settled();
    co_await settled;
    if (!check)
        co_return;
    // The entry's load may have failed while the socket was down: one more try now that it is up.
    if (_app.current().leaving() || _s().foldersTaken)
        co_return;
    auto load = loadFolders();
    co_await load;
}

// --- Sections, badges and the selection --------------------------------------------------------

const QHash<qint64, qsizetype> &FolderState::_rowIndex()
{
    return _app.chatList()._memo().get<QHash<qint64, qsizetype>>(MemoKey{QStringLiteral("rowIndex"), {}}, [this] {
        QHash<qint64, qsizetype> index;
        const QList<ChatSummary> &chats = _app.chatsState().chats();
        index.reserve(chats.size());
        for (qsizetype i = 0; i < chats.size(); ++i)
            index.insert(chats.at(i).chat.id, i);
        return index;
    });
}

const ChatSummary *FolderState::_listedRow(const QHash<qint64, qsizetype> &index, qint64 chatId) const
{
    const auto found = index.constFind(chatId);
    const QList<ChatSummary> &chats = _app.chatsState().chats();
    // The index is emptied with every change; a row it names is checked all the same.
    if (found == index.cend() || *found >= chats.size() || chats.at(*found).chat.id != chatId)
        return nullptr;
    return &chats.at(*found);
}

QList<ChatFolder> FolderState::foldersShownIn(HomeTab tab)
{
    return _app.chatList()._memo().get<QList<ChatFolder>>(MemoKey{QStringLiteral("shown"), {qint64(tab)}}, [this, tab] {
        QList<ChatFolder> shown;
        if (tab == HomeTab::calls)
            return shown;
        // The people section starts with the Saved chat even before the server lists it.
        const qint64 saved = tab == HomeTab::people && _app.user() ? _app.user()->id : 0;
        const QHash<qint64, qsizetype> &index = _rowIndex();
        for (const ChatFolder &folder : folders()) {
            bool inSection = false;
            bool anyListed = false;
            for (qint64 chat : folder.chats()) {
                const ChatSummary *row = _listedRow(index, chat);
                anyListed = anyListed || row;
                inSection = (row && chatTab(row->chat) == tab) || (saved != 0 && chat == saved);
                if (inSection)
                    break;
            }
            // A folder whose chats are not loaded (or that has none) shows everywhere.
            if (inSection || !anyListed)
                shown.append(folder);
        }
        return shown;
    });
}

TabUnread FolderState::folderUnreadIn(HomeTab tab, std::optional<qint64> folderId)
{
    MemoKey key{QStringLiteral("unreadIn"), {qint64(tab)}};
    if (folderId)
        key.args.append(*folderId);
    return _app.chatList()._memo().get<TabUnread>(key, [this, tab, folderId] {
        TabUnread badge;
        if (tab == HomeTab::calls)
            return badge;
        const QHash<qint64, qint64> &unread = _app.chatsState().unreadCounts();
        const QHash<qint64, ChatPref> &prefs = _app.preferences().prefs().chats;
        bool allMuted = true;
        const auto add = [&](const ChatSummary &row) {
            const qint64 count = unread.value(row.chat.id);
            if (count < 1 || chatTab(row.chat) != tab)
                return;
            badge.count += count;
            // Unlike a section's badge, "night" counts as muted at any hour.
            allMuted = allMuted && !prefs.value(row.chat.id).mute.isEmpty();
        };
        // A folder id that names no folder gives the whole section, as the section's list does.
        const std::optional<ChatFolder> folder = folderId ? folderById(*folderId) : std::nullopt;
        if (folder) {
            const QHash<qint64, qsizetype> &index = _rowIndex();
            for (qint64 chat : folder->chats()) {
                if (const ChatSummary *row = _listedRow(index, chat))
                    add(*row);
            }
        } else {
            for (const ChatSummary &row : _app.chatsState().chats())
                add(row);
        }
        badge.muted = badge.count >= 1 && allMuted;
        return badge;
    });
}

void FolderState::selectFolder(std::optional<qint64> folderId)
{
    if (folderId && !folderById(*folderId))
        return;
    _app.home().setSelectedFolder(folderId);
    _app.notifyListeners();
}

bool FolderState::folderAllMuted(qint64 folderId) const
{
    if (!folderById(folderId))
        return false;
    const QList<ChatSummary> chats = _app.chatList().chatsIn(folderId);
    if (chats.isEmpty())
        return false;
    for (const ChatSummary &row : chats) {
        if (_app.chatList().chatPref(row.chat.id).mute != QLatin1String("always"))
            return false;
    }
    return true;
}

} // namespace doz
