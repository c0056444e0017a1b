#pragma once

// A seeded home for the stand-in program: about forty chats of every kind for one account (bots,
// people, groups with and without a bot member), some unread and one pinned, with the preference
// writes, the Saved chat's summary and marking a chat read answered the way the server does, so
// that a local run shows a filled chat list. Tests script their own routes instead.
//
//   doz::test::StandInHome home(server, accounts, demoId);

#include "support/stand_in.h"
#include "support/stand_in_accounts.h"

#include <QHash>
#include <QJsonObject>
#include <QList>

#include <functional>

namespace doz::test {

class StandInHome {
public:
    StandInHome(StandIn &server, StandInAccounts &accounts, qint64 accountId);

private:
    struct Chat {
        QJsonObject row; // the chat list row without its read state
        qint64 lastId = 0;
        qint64 unread = 0;
    };
    // The account whose session token is on the request, or 0.
    qint64 caller(const RecordedRequest &request) const;
    // The seeded account's answer; another account gets the fresh account's, a request without a
    // session the refusal.
    Reply answer(const RecordedRequest &request, const std::function<Reply()> &seeded, const QJsonObject &fresh) const;
    QJsonObject prefsJson() const;
    Reply read(qint64 chatId);

    StandInAccounts &_accounts;
    qint64 _accountId;
    QList<qint64> _order;
    QHash<qint64, Chat> _chats;
    QHash<qint64, QJsonObject> _prefs; // chat id -> {pinned_at, mute}
};

} // namespace doz::test
