#pragma once

// Who has seen a group's messages, as the server answers it (GET
// /api/v1/groups/<g>/messages/<m>/seen → {"seen": [...]}) and tells it live ("group_seen").
// A member's read covers every message up to it. Faults are scripted on the exact path, which
// wins over this route:
//
//   StandInSeen seen(server);
//   seen.member(chat, {{"id", 7}, {"username", "an"}, {"name", "An"}});
//   seen.read(chat, 7, 40);          // An read up to message 40; "group_seen" goes out
//   seen.receiptsOff = true;         // 403 "receipts_off": the caller shares no read receipts

#include "support/stand_in.h"

#include <QHash>
#include <QJsonObject>
#include <QList>

namespace doz::test {

class StandInSeen {
public:
    explicit StandInSeen(StandIn &server);

    bool receiptsOff = false;

    // A member of the group (a chat id) that may read its messages.
    void member(qint64 chat, const QJsonObject &person);
    // The member read up to the message: recorded, and "group_seen" is pushed when push is set.
    void read(qint64 chat, qint64 memberId, qint64 upTo, bool push = true);
    // The readers of a message, in the server's order (who read it first comes first).
    QJsonArray readersOf(qint64 chat, qint64 messageId) const;
    // The live event of a read.
    static QJsonObject frame(qint64 chat, qint64 upTo);

private:
    struct Reader {
        QJsonObject person;
        qint64 upTo = 0;
    };
    StandIn &_server;
    QHash<qint64, QList<Reader>> _members; // chat -> members in reading order
};

} // namespace doz::test
