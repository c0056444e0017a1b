#pragma once

// The account's chat folders as the service keeps them: one versioned list that every write names
// the version of. A write with another version is refused with 409 {"code": "folders_changed"}
// and the current snapshot in the body; any other write moves the version on by one and answers
// the new snapshot (a creation also with "created_id").
//
//   doz::test::StandInFolders folders(server);       // serves /api/v1/folders...
//   folders.add("Công việc", "💼", {200, 201});
//   server.on("PUT", "/api/v1/folders/order")         // a test's own script of one route
//       .handle(folders.handler(), Fault::StallBeforeHeaders);
//
// With a gate, a request the gate answers (a refusal, another account's empty list) never
// reaches the folders.

#include "support/stand_in.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace doz::test {

// The folder requests that change something (every method but GET), in the order they came.
QList<RecordedRequest> folderWrites(const StandIn &server);

class StandInFolders {
public:
    using Gate = std::function<std::optional<Reply>(const RecordedRequest &)>;

    explicit StandInFolders(StandIn &server, Gate gate = {});

    // Adds a folder without a write (the version stays); its id.
    qint64 add(const QString &title, const QString &emoji, const QList<qint64> &chats);
    // Changes made on another device: the version moves on.
    void bump() { ++_version; }
    void setChats(qint64 folderId, const QList<qint64> &chats);
    qint64 version() const { return _version; }
    QJsonObject snapshot() const;
    // The chat ids of a folder in order (empty for none).
    QList<qint64> chatsOf(qint64 folderId) const;

    // Answers any folder request as the service does (no gate).
    Handler handler();
    Reply answer(const RecordedRequest &request);

private:
    struct Folder {
        qint64 id = 0;
        QString title;
        QString emoji;
        QList<qint64> chats;
    };
    Reply write(const RecordedRequest &request, qint64 version, const std::function<Reply()> &change);
    QList<Folder>::iterator find(qint64 id);
    static QList<qint64> idsOf(const QJsonValue &list);

    Gate _gate;
    QList<Folder> _folders;
    qint64 _version = 1;
    qint64 _nextId = 1;
};

} // namespace doz::test
