#pragma once

// What the server said this session about bots reading the user's messages. Kept with the
// session's data, so that a new session asks again.

#include "models/chat_summary.h"

#include <QHash>
#include <QSet>
#include <QString>

namespace doz {

struct ConsentRecords {
    QSet<qint64> consented;        // bot chats that need no consent (or were given it)
    QSet<qint64> asked;            // bot chats the server refused with "consent_required"
    QHash<qint64, QString> groups; // group chat id -> its bot key when none of them needed consent

    bool operator==(const ConsentRecords &) const = default;
};

// The ids of the bot members, ascending, joined with ",".
QString groupBotKey(const QList<Member> &bots);

} // namespace doz
