#pragma once

// The share-link operations of the server client, as free functions on any Api, and the three
// streams through which the live share state learns of every write made anywhere in the program.
//
//   auto page = co_await shareLinks(api, ShareTab::active);          // newest first
//   auto made = co_await createShareLink(api, chatId, fileId, false, std::nullopt, 7);
//   connect(shareStreams(api), &ShareStreams::changed, ...);          // made on first read
//
// Every caller in the program uses the account's own Api. The streams of an Api are a child of it,
// made the first time they are read; writers only look them up, so an Api whose streams nobody
// read emits nothing. Signals are delivered synchronously, inside the operation that emits them.

// Qt first: moc parses the standard library's concepts only after Qt's own.
#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>

#include "base/pending.h"
#include "share/share_models.h"

#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace doz {

class Api;

enum class ShareTab { active, ended };

struct ShareLinksPage {
    QList<ShareLink> links;
    bool more = false;
};

struct CreatedShareLink {
    ShareLink link;
    bool existing = false; // the server already had a link for the file
};

// The fields an update sends: one not given is left out of the body, which is not the same as
// giving none (null: remove the password, no expiry).
struct ShareLinkUpdate {
    std::optional<std::optional<QString>> password;
    std::optional<std::optional<int>> expiresDays;
};

using SharedFile = QPair<qint64, QString>; // (bot chat id, file id)

class ShareStreams : public QObject {
    Q_OBJECT
public:
    explicit ShareStreams(Api *api);

    // A create or update is told only while someone listens.
    bool writesListened() const;

signals:
    // The account's links changed: after a create, an update or a turn-off succeeded.
    void changed();
    // A create or update request started; the completion ends with it, failing with its error.
    void writeRequested(doz::Pending completion);
    // A seen request for the link started; the completion as above.
    void seenRequested(qint64 linkId, doz::Pending completion);
};

// The streams of the Api, made on first read (a child of the Api, gone with it).
ShareStreams *shareStreams(Api &api);
// The streams when someone read them already; none otherwise. Writers use this.
ShareStreams *existingShareStreams(Api &api);

// GET "/api/v1/share-links" ?tab=active|ended[&before=id]: one page, newest first. A link that does
// not parse is skipped; a reply without a "links" list fails.
QCoro::Task<ShareLinksPage> shareLinks(Api &api, ShareTab tab, std::optional<qint64> before = std::nullopt);
// GET ".../files": every file that has a running link.
QCoro::Task<QSet<SharedFile>> sharedFiles(Api &api);
// GET ".../for": the file's link (its album's with album), none on 404 "no_link".
QCoro::Task<std::optional<ShareLink>> shareLinkFor(Api &api, qint64 botId, QString fileId, bool album = false);
// GET ".../<id>/where": the chat and the message that hold the link's file.
QCoro::Task<std::pair<qint64, qint64>> shareLinkWhere(Api &api, qint64 linkId);
// POST: all five keys are sent, null meaning no password and no expiry.
QCoro::Task<CreatedShareLink> createShareLink(Api &api, qint64 botId, QString fileId, bool album,
                                              std::optional<QString> password, std::optional<int> expiresDays);
// PATCH ".../<id>" with only the fields given.
QCoro::Task<ShareLink> updateShareLink(Api &api, qint64 linkId, ShareLinkUpdate update);
// DELETE ".../<id>": turning a link off is not a write request.
QCoro::Task<> turnOffShareLink(Api &api, qint64 linkId);
// POST ".../<id>/seen": the link's alert was seen.
QCoro::Task<> shareLinkSeen(Api &api, qint64 linkId);

} // namespace doz
