#pragma once

// The share links of a stand-in: the account's list (newest first, by tab, in pages with "before"
// and "more"), the files with a running link, the link of a file (or of its album) and where a
// link's file lives, create, update, turn-off and seen, and the two live frames. A file without a
// link answers 404 "no_link"; with banned set, create and update answer 403 "share_banned"; with
// limited set, every request answers 429. Requests are recorded by the StandIn as sent.
//
//   doz::test::StandInShares shares(server);       // serves /api/v1/share-links/...
//   shares.add({.id = 1, .chat = 200, .file = "f1", .message = 41});
//   shares.add({.id = 2, .chat = 200, .file = "f2", .message = 42, .album = true});
//   shares.alertFrame(1, "daily_cap");              // to every open live socket
//   shares.banned = true;                           // 403 "share_banned" on writes from now on

#include "support/stand_in.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

namespace doz::test {

class StandInShares {
public:
    struct Link {
        qint64 id = 0;
        qint64 chat = 0;
        QString file;
        qint64 message = 0;
        bool album = false;
        QString status = QStringLiteral("active");
        QString offReason; // empty: "expired" for an expired link, none otherwise
        QString title;
        QString alert;
        std::optional<QString> password;
        std::optional<int> expiresDays;
        qint64 views = 0;
        qint64 downloads = 0;
        qint64 createdAt = 1'700'000'000; // seconds since the epoch
    };

    explicit StandInShares(StandIn &server);
    // An album link is added once per member file, all with the album's id.
    void add(const Link &link) { links.append(link); }

    // The link as the server sends it.
    static QJsonObject linkJson(const Link &link);
    // Live frames to every open socket.
    void changedFrame();
    void alertFrame(qint64 linkId, const QString &alert);

    // The demo account's links in one bot chat: 45 running and 12 ended ones, of every kind of
    // file, audience, expiry, end reason and alert, created over the days before nowSeconds.
    void seedDemo(qint64 chat, qint64 nowSeconds);
    // Holds the answers of the list back until the StandIn releases them (or answers again).
    void holdList(bool hold);

    QList<Link> links;
    // What a created link is told of its file: its name and the message that holds it (none: the
    // file id and no message), and the time it is made (none: a link's default).
    std::function<std::pair<QString, qint64>(qint64 chat, const QString &file)> fileOf;
    std::function<qint64()> nowSeconds;
    bool limited = false;
    bool banned = false;
    int pageSize = 20;
    // The list answers with this status and code instead (0: as usual).
    int listStatus = 0;
    QString listCode;

private:
    Reply answer(const RecordedRequest &request);
    Reply list(const RecordedRequest &request) const;
    Reply files() const;
    Reply create(const RecordedRequest &request);
    Reply change(qint64 id, const RecordedRequest &request);
    Link *find(qint64 id);

    StandIn &_server;
    Handler _serve;
};

} // namespace doz::test
