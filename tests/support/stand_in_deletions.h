#pragma once

// Deleting, clearing and pinning as the server answers them, over the messages a chat keeps
// elsewhere (a seeded history, the demo home): bulk deletion (POST .../messages/delete), one by
// one (DELETE .../messages/<id>), clearing (POST .../clear, answered at once or "pending" until
// finishClear), and the pin bar and pins (GET .../pinbar, PUT and DELETE .../pins/<id>, DELETE and
// GET .../pins). Faults are scripted on the exact path, which wins over these routes:
//
//   StandInDeletions deletions(server, {.has = ..., .remove = ...});
//   deletions.bulk = false;                                      // 404 without a code, as old servers
//   server.on("POST", "/api/v1/chats/5/messages/delete").json(429, {{"retry_after", 7}});
//   deletions.pin(5, 40, true);                                  // message 40 pinned and remembered
//   deletions.stallPinBar(5);                                    // the next pin bar answers after 16 s

#include "support/stand_in.h"
#include "support/stand_in_history.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>

#include <functional>
#include <optional>

namespace doz::test {

class StandInDeletions {
public:
    // The chat's messages as the server keeps them.
    struct Messages {
        std::function<bool(qint64 chat, qint64 id)> has;
        std::function<void(qint64 chat, qint64 id)> remove;
        std::function<QList<qint64>(qint64 chat)> ids;       // for clearing; none: nothing is cleared
        std::function<QString(qint64 chat, qint64 id)> text; // none: a pin's preview stands for it
    };
    StandInDeletions(StandIn &server, Messages messages);
    // Over a seeded history.
    StandInDeletions(StandIn &server, StandInHistory &history);

    bool bulk = true;           // false: the bulk route answers 404 without a code
    bool clearsPending = false; // clearing answers "pending"; finishClear applies it
    bool pushEvents = false;    // deletions, clears and pin changes go out on the live socket
    QSet<qint64> withoutPins;   // chats whose pin bar answers 404
    // When set, a request it refuses is answered 401 (a request of no session, say).
    std::function<bool(const RecordedRequest &request)> accept;
    // When set, a pin-bar request it picks sees the chat without pins (a chat of another account
    // with the same id, say); it is asked before accept.
    std::function<bool(const RecordedRequest &request)> seesNoPins;
    // When set, fills in the chat's plan and its hidden-at time in a pin-bar answer (StandInPlans).
    std::function<void(qint64 chat, QJsonObject &bar)> planPart;

    void pin(qint64 chat, qint64 id, bool remember = false, const QString &preview = QString());
    void unpin(qint64 chat, qint64 id);
    // Who pinned it: the bot, or an account of a group (pinned_by_id).
    void pinnedBy(qint64 chat, qint64 id, bool bot, std::optional<qint64> account = std::nullopt);
    // The remember quota the server enforces on PUT .../pins/<id> with "remember": true, refused
    // with "remember_no_text", "remember_limit" or "remember_chars".
    qint64 maxCount = 10;
    qint64 maxChars = 4000;
    // A clearing answered "pending" ends: the messages go and "chat_cleared" is pushed.
    void finishClear(qint64 chat);
    QList<qint64> pinnedIn(qint64 chat) const;
    // The chat's next pin-bar request is answered 16 s late (on the engine clock), after the client
    // gave up at 15 s; the requests after it are answered at once.
    void stallPinBar(qint64 chat);
    QJsonObject pinBar(qint64 chat) const;

private:
    struct Pin {
        qint64 id = 0;
        bool remember = false;
        QString preview;
        double at = 0;
        bool byBot = false;
        std::optional<qint64> byId;
    };
    QString textOf(qint64 chat, const Pin &pin) const;
    std::optional<QString> refusal(qint64 chat, qint64 id) const;
    Reply pinBarReply(const RecordedRequest &request) const;
    Reply deleteMany(const RecordedRequest &request);
    Reply recall(const RecordedRequest &request);
    Reply clear(const RecordedRequest &request);
    void clearUpTo(qint64 chat, qint64 upTo);
    QJsonObject pinsObject(qint64 chat, bool none = false) const;
    void pinsChanged(qint64 chat);

    StandIn &_server;
    Messages _messages;
    QHash<qint64, QList<Pin>> _pins; // newest first
    QHash<qint64, qint64> _pendingClears;
    int _pinVersion = 0;
    double _pinClock = 1'700'000'000;
};

} // namespace doz::test
