#pragma once

// The files concern: the one place every view asks for a chat file's address on its home server,
// the headers its picture requests need, a picture of it, a link to it and whether it still
// exists; the gone state of files the server deleted; the removal of deleted messages from an open
// conversation once their vanish animation ends; the stranger files the user chose to show; and
// the directory searches of bots, groups and accounts.

#include "api/api_endpoints.h"
#include "api/api_reply.h"
#include "engine/clock.h"
#include "files/picture_cache.h"
#include "models/chat_file.h"
#include "models/chat_summary.h"
#include "state/concern.h"
#include "state/state.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <exception>
#include <memory>
#include <utility>

#include <qcoro/qcorotask.h>

namespace doz {

class Api;

class FilesState : public StateConcern {

public:
    explicit FilesState(AppState &app);

    // How long a vanish animation may take before its message leaves the window anyway.
    static constexpr qint64 kVanishFallbackMs = 1'000;

    // ---- Addresses, headers, pictures and links ----
    // "/api/v1/files/<id>" on the origin of the file's chat, with "thumb=1" for the thumbnail.
    QUrl fileUrl(const ChatFile &file, bool thumb = false);
    // What a picture request of the file needs: the session's bearer token on the own origin, the
    // node's ticket on another; empty when there is none.
    HeaderList imageHeaders(const ChatFile &file);
    // A picture of the file decoded at the given width, remembered so it can be dropped when the
    // file goes.
    PictureProvider fileImage(const ChatFile &file, bool thumb, int width);
    // A link preview's picture through the own origin: its headers and address.
    std::pair<HeaderList, QUrl> linkImage(const QString &address);
    // A link to the file from its home server. Server failures are ApiExceptions.
    QCoro::Task<QUrl> fileLink(ChatFile file);

    // ---- Downloads ----
    // The client that stores a file, by file id, where it is not the file's chat's home client
    // (the storage browser registers one while it fetches a file, and removes it afterwards).
    QHash<QString, QPointer<Api>> &fileApis();
    // The server a download of the file is fetched from: "" for the account's own.
    QString _downloadOrigin(const ChatFile &file);
    // The teardown's part: queued downloads are cancelled before any request could leave with the
    // next account's token, then running ones, and the download cache is emptied.
    void _endDownloads();

    // Every picture made by fileImage, by file id; an id leaves only when its file goes.
    const QHash<QString, QList<PictureProvider>> &filePictures() const;

    // ---- Files the server deleted ----
    // Marks the files gone in every loaded message, drops their pictures and records the change
    // for the device store.
    void markFilesGone(const QList<QString> &ids);
    // The live "files_gone" event: its "file_ids" list (none counts as empty).
    void onFilesGone(const QJsonObject &frame);
    // Whether the error is the server's 410 saying the file is gone; marks the file gone when so.
    bool fileGoneError(const ChatFile &file, const std::exception &error);
    // Whether the file still exists on its home server. Only the 410 "gone" answer says no; every
    // other failure of the server or the connection counts as yes.
    QCoro::Task<bool> checkChatFile(ChatFile file);
    // The chat left the list with a notice and is no longer known.
    bool isGone(qint64 chatId) const;

    // ---- Deleted messages leaving an open conversation ----
    // The deletion path's step for a message of a window on screen: it joins the vanishing set
    // (the device store leaves it out) and gets the fallback timer of this turn.
    void _beginVanish(qint64 chatId, qint64 messageId);
    // The conversation reports that a removed message finished its vanish animation.
    void vanished(qint64 chatId, qint64 messageId);
    // The fallback timer shared by every deletion of the current turn of the event loop.
    std::shared_ptr<Timer> _vanishFallback();
    // Removes the vanished messages from the loaded windows.
    void _flushVanished();
    void _dropVanishTimer(const std::pair<qint64, qint64> &key);
    // A message known deleted for good: its animation and its ended report are forgotten.
    void forgetVanishing(const std::pair<qint64, qint64> &key);
    // The fallback timer of a message's vanish animation (null when it is not vanishing), how many
    // messages vanish, whether this turn's deletions made their shared timer yet, and how many
    // ended animations wait for the next flush.
    std::shared_ptr<Timer> vanishTimer(qint64 chatId, qint64 messageId) const;
    int vanishingCount() const;
    bool hasTurnFallback() const;
    int vanishedWaiting() const;

    // ---- Files from strangers the user chose to load ----
    ValueNotifier<QSet<QString>> shownStrangerFiles;
    QSet<QString> showStrangerFiles(const QList<QString> &ids);

    // ---- Directory searches, on the own origin ----
    // Found bots join the known chats (people also the client's person set), replacing what was
    // known; a failure stores nothing and reaches the caller.
    QCoro::Task<QList<BotInfo>> searchBots(QString query);
    QCoro::Task<QList<GroupPreview>> searchGroups(QString query);
    QCoro::Task<QList<Member>> searchAccounts(QString query);

private:
    // The context of this concern's connections to the signals of lower concerns: they end with it.
    QObject _links;
    // The session's part: the vanish animations of deleted messages in open conversations, the
    // pictures made (their keys carry the session's token) and the clients serving stored files.
    struct Fields;
    Fields &_s();
    const Fields &_s() const;
    void _evictPictures(const ChatFile &file);
};

} // namespace doz
