#pragma once

// The account's stored files as the service keeps them: the summary by category and chat, pages
// of files by category, chat, age and order behind a cursor, and deletes by id or by filter. A
// delete by filter whose expected count differs from the current one is refused with 409 and the
// current count.
//
//   doz::test::StandInStorage storage(server);       // serves /api/v1/storage...
//   storage.add({.id = "f1", .chat = 200, .category = "photo", .name = "a.jpg", .size = 2048, .date = t});
//   storage.quota = 1 << 30;
//   storage.pageLimit = 5;                           // short pages
//   storage.repeat = 1;                              // each later page repeats the previous one's last id
//
// With a gate, a request the gate answers (another account's empty storage) never reaches the files.

#include "support/stand_in.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace doz::test {

class StandInStorage {
public:
    using Gate = std::function<std::optional<Reply>(const RecordedRequest &)>;

    struct File {
        QString id;
        qint64 chat = 0;
        QString category; // "photo", "video", "file", "audio", "voice", "other"
        QString name;
        qint64 size = 0;
        qint64 date = 0; // seconds since the epoch
        QString sender = QStringLiteral("me");
        std::optional<bool> thumb; // a thumbnail is offered; by default for photos and videos
        qint64 duration = 0;       // seconds, for media
        QString home;              // the origin that stores the file; "" for the account's own
        bool heldBy = false;       // removed by the user, still held by others (with dropped)
        bool dropped = false;
        bool fromStranger = false;
    };
    struct Chat {
        QString type = QStringLiteral("bot"); // "saved", "group" or another kind
        QString title;
        QString kind; // "person" for a chat with a person
    };

    explicit StandInStorage(StandIn &server, Gate gate = {});

    void add(const File &file) { files.append(file); }
    void setChat(qint64 id, const Chat &chat) { chats.insert(id, chat); }

    qint64 quota = 5LL * 1024 * 1024 * 1024;
    QList<File> files;
    QHash<qint64, Chat> chats;
    // The time the ages of "older_than" count from (seconds; the wall clock when 0).
    qint64 now = 0;
    // Pages hold at most this many files (0: as many as the request's "limit").
    int pageLimit = 0;
    // Each page after the first starts this many files early, repeating ids the previous page had
    // (a list that moved between two pages).
    int repeat = 0;

    qint64 used() const;
    QJsonObject summary(qint64 olderThan = 0) const;
    Reply answer(const RecordedRequest &request);

private:
    bool olderThan(const File &file, qint64 seconds) const;
    Reply page(const RecordedRequest &request) const;
    Reply remove(const RecordedRequest &request);

    Gate _gate;
};

} // namespace doz::test
