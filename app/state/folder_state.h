#pragma once

// The chat folders concern: the account's folders as the server keeps them for every device. It
// holds the snapshot the screens show (never replaced by an older one), shows a reorder at once
// and confirms it on the server, and sends every folder change one after another with the version
// of the snapshot held at its turn, so that the server can refuse a change made against an outdated
// list; after such a refusal it takes the server's list and tries once more. It also works out the
// folders and badges of each home section, the selected folder, and folder-wide mute and read.

// Qt first: moc reads this header and parses the standard library's concepts only after Qt's own.
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include "api/api_endpoints.h"
#include "base/pending.h"
#include "base/serial_chain.h"
#include "home/home_tabs.h"
#include "state/concern.h"
#include "state/state_guard.h"

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace doz {

struct ChatSummary;

// A folder change met its folder gone from the held snapshot (deleted on another device).
class FolderGone : public std::exception {
public:
    explicit FolderGone(QString message) : message(std::move(message)) {}
    const char *what() const noexcept override { return "FolderGone"; }
    QString message;
};

class FolderState : public QObject, public StateConcern {
    Q_OBJECT
public:
    explicit FolderState(AppState &app);

    // The account may hold this many folders; a folder this many chats.
    static constexpr int kMaxFolders = 20;
    static constexpr int kMaxFolderChats = 200;
    // A folder write that has no answer after this long counts as failed; the queue moves on.
    static constexpr qint64 kFolderWriteLimitMs = 20'000;

    // The held snapshot, what every screen shows (version 0 without folders before any load). The
    // setter empties the state's derived lists and badges; the caller signals the change.
    const FolderSnapshot &folderSnap() const;
    void setFolderSnap(FolderSnapshot snapshot);
    // The last snapshot taken from the server, before a reorder that is still on its way.
    const FolderSnapshot &serverFolders() const;
    // The order the user asked for that the server has not confirmed yet.
    const std::optional<QList<qint64>> &pendingFolderOrder() const;
    // A server snapshot was taken in this session.
    bool foldersTaken() const;
    // The load that entering the session started, until the home socket comes up.
    const Pending &foldersLoading() const;
    // The running folder-wide mute of each folder.
    const QHash<qint64, Pending> &folderMuteRuns() const;

    qint64 folderOrderGen = 0; // counts reorders; only the latest one's end clears the pending order

    // The held folders in order, and one of them by id.
    const QList<ChatFolder> &folders() const;
    std::optional<ChatFolder> folderById(qint64 folderId) const;
    // Whether the folder holds the chat (false for a folder not held).
    bool isFolderMember(qint64 folderId, qint64 chatId) const;
    // The folder holds as many chats as a folder may (a chat can then only be taken out).
    bool folderFull(qint64 folderId) const;
    // The account holds fewer folders than it may.
    bool canCreateFolder() const;

    // Takes a server snapshot unless it is older than the held one.
    void _tookFolders(FolderSnapshot snapshot);
    // Fetches the account's folders; never fails.
    QCoro::Task<> loadFolders();

    // Shows the order at once and confirms it on the server; a refused or failed write brings the
    // server's order back. Every write answers true when it is in force (or nothing needed
    // sending) and false when it was refused, failed or dropped; the user has then seen a warning
    // unless the session ended.
    QCoro::Task<bool> orderFolders(QList<qint64> ids);
    // The same for the folders one section shows: the others keep their places.
    QCoro::Task<bool> orderShownFolders(QList<qint64> shownIds);

    // A change as a request made from the snapshot held at its turn (none: nothing to send). It may
    // throw FolderGone.
    using FolderChange = std::function<std::optional<QCoro::Task<FolderSnapshot>>(const FolderSnapshot &held)>;
    // Queues a change after every earlier one; refuses at once while the home socket is down.
    QCoro::Task<bool> _folderWrite(FolderChange change);
    // One write with at most one retry after "folders_changed".
    QCoro::Task<bool> _folderSend(SessionGuard check, std::function<bool()> timedOut, FolderChange change);

    // The new folder's id, or none when the write did not go through.
    QCoro::Task<std::optional<qint64>> createFolder(QString title, QString emoji, QList<qint64> chats);
    // Saves an edited folder: the user's additions and removals since heldAtStart go on top of the
    // chats the server now has, so a change made meanwhile on another device stays.
    QCoro::Task<bool> saveFolder(qint64 folderId, QList<qint64> chosen, QString emoji, QSet<qint64> heldAtStart,
                                 QString title);
    QCoro::Task<bool> deleteFolder(qint64 folderId);
    // Adds the chat to the folder or takes it out.
    QCoro::Task<bool> setFolderMember(qint64 folderId, qint64 chatId, bool member);

    // Mutes ("always") or unmutes every chat of the folder, one request after another; runs of one
    // folder follow each other. Completes when every change was answered.
    QCoro::Task<> muteFolder(qint64 folderId, bool mute);
    // Every chat of the folder is muted "always"; false for a folder without listed chats.
    bool folderAllMuted(qint64 folderId) const;
    // Reads every unread chat of the section (of a folder, or all) at once.
    QCoro::Task<> readFolder(std::optional<qint64> folderId, HomeTab tab);

    // A folder's unread badge in a section (all chats without a folder): muted chats count, and it
    // is muted only when every chat that adds to it has a mute mode ("night" included).
    TabUnread folderUnreadIn(HomeTab tab, std::optional<qint64> folderId);
    // The folders a section shows, in the held order: those with a chat of the section and those
    // none of whose chats is listed (an empty folder shows everywhere but calls).
    QList<ChatFolder> foldersShownIn(HomeTab tab);
    // Selects a held folder (none: all chats) in the shown section; an unknown id is ignored.
    void selectFolder(std::optional<qint64> folderId);

    // The folders the device store kept, shown at a start before the server answers.
    void _restoreFolders(const std::map<QString, QJsonObject> &kept);
    // The session was entered: the first load, kept until the home socket comes up.
    void _startLoading();
    // The home socket came up: loads at once, or after the entry's load when that one took nothing.
    void _homeSocketUp();

signals:
    // The held folders changed: taken from the server or the store, or reordered here.
    void foldersChanged();

private:
    // The context of this concern's connections to the signals of lower concerns: they end with it.
    QObject _links;
    // The session's part: the snapshot shown, the server's last one, the reorder on its way, the
    // entry's load and the folder-wide mute runs.
    struct Fields {
        // One folder write at a time; writes still queued when the session ends find it over.
        SerialChain folderWriteChain;
        FolderSnapshot folderSnap;
        FolderSnapshot serverFolders;
        std::optional<QList<qint64>> pendingFolderOrder;
        bool foldersTaken = false;
        Pending foldersLoading;
        QHash<qint64, Pending> folderMuteRuns;
    };
    Fields &_s();
    const Fields &_s() const;
    QCoro::Task<> _loadAfter(Pending loading);
    QCoro::Task<> _muteRun(Pending previous, qint64 folderId, bool mute);
    // Where each listed chat stands in the chat list, built once per change.
    const QHash<qint64, qsizetype> &_rowIndex();
    // The listed row of a chat, or null.
    const ChatSummary *_listedRow(const QHash<qint64, qsizetype> &index, qint64 chatId) const;
};

} // namespace doz
