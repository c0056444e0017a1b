#pragma once

// What the server makes of the user's sends: a text posted to a chat's path + "/messages" makes one
// message per (chat, "client_id") and answers it, so a repeated request with the same client id
// answers the message already made; edits (PUT .../messages/<id>), forwards (POST
// "/api/v1/people/<id>/forward" and "/api/v1/groups/<n>/forward"), copies into the Saved chat
// (POST "/api/v1/saved/save") and multipart file batches (POST .../files) are answered the same way.
// A message request that carries a stored upload's "file_receipt" makes a file message with its
// caption and "album"; receipts counted from 1 can be refused as deleted:
//   messages.deletedReceipts = {2};                  // the second receipt answers 410 message_deleted
//   messages.receiptFile = [&](const QString &uploadId) { return uploads.fileOf(uploadId); };
//
//   StandInMessages messages(server);
//   messages.echoClientIds = false;                  // an origin that does not keep client ids
//   server.on("POST", "/api/v1/chats/5/messages")   // the message is made, its answer lost
//       .handle(messages.handler(), Fault::Reset).handle(messages.handler());
//   ... send ...
//   EXPECT_EQ(messages.madeIn(5), 1);
//
// Forwards and saves copy their sources: each copy of a request with a client id carries
// "<client id>:<source chat>:<source id>". With sourceOf set, a missing source answers 404
// "message_gone", a source marked "deleted" 410 "message_deleted", and the copies of file messages
// are made later: the answer counts them under "copying" until finishCopies() makes them (live
// "message" frames) or failCopies() reports them ("copy_failed" frames):
//   messages.sourceOf = [&](qint64 chat, qint64 id) { return history.find(chat, id); };
//   messages.pushFrame = [&](const QJsonObject &frame) { state.live().onEvent(frame); };
//
// Voice messages (POST <chat path>/voice) come as a multipart upload or as a JSON body naming a stored
// upload's receipt (its file through receiptFile); both make a message with a "voice" file of the
// request's duration and waveform, once per (chat, client id):
//   messages.voiceMissing = 405;   // no voice endpoint: 405 without an error body
//   messages.emptyFiles = true;    // a file batch answers no message
//
// With echoes set, every message made is also a live "message" change of that numbering, pushed to
// the open sockets (also while the answer is held) and served by its difference route:
//   messages.echoes = &sync;
//   messages.echoWithoutClientId = true; // echoes that do not carry "client_id"
//   messages.echoTwice = true;           // every echo frame goes out twice

#include "support/stand_in.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>
#include <variant>

namespace doz::test {

class StandInSync;

class StandInMessages {
public:
    explicit StandInMessages(StandIn &server, qint64 firstId = 20'000);

    // Whether answers carry the client id they were sent with (the origin keeps client ids).
    bool echoClientIds = true;
    // The Saved chat that saves copy into (the account's own id).
    qint64 savedChatId = 0;
    // Rewrites a text before it is kept (a filter that masks words, say).
    std::function<QString(qint64 chat, const QString &text)> rewrite;
    // When set, a request it refuses is answered 401 (a request of no session, say).
    std::function<bool(const RecordedRequest &request)> accept;
    // The numbering whose live "message" changes echo every message made (none: no echoes).
    StandInSync *echoes = nullptr;
    bool echoWithoutClientId = false;
    bool echoTwice = false;
    // Told of every message made, after it is kept.
    std::function<void(const QJsonObject &message)> onMade;
    // Receipt requests (counted from 1) answered 410 "message_deleted".
    QSet<int> deletedReceipts;
    // The file a receipt's upload holds ({"name", "mime", "size"}); none: the upload id only.
    std::function<QJsonObject(const QString &uploadId)> receiptFile;
    int receipts() const { return _receipts; }
    // 404 or 405: the voice path answers that without an error body; 0: voice messages are made.
    int voiceMissing = 0;
    bool emptyFiles = false;
    // Voice messages made, by either road.
    int voices() const { return _voices; }
    // The transcript a new voice message of the chat starts with, given whether the request asked for
    // one ("auto_text"); unset or empty: none.
    std::function<QJsonObject(qint64 chat, bool autoText)> voiceTranscript;
    // The source message of a forward or save (none: gone); unset, every id copies as a text.
    std::function<std::optional<QJsonObject>(qint64 chat, qint64 id)> sourceOf;
    // Where live frames of later copies go (unset: every open socket of the stand-in).
    std::function<void(const QJsonObject &frame)> pushFrame;
    // File copies still being made, and what ends them; both answer how many they ended.
    int copying() const { return int(_later.size()); }
    int finishCopies();
    int failCopies();
    // Told when a request left file copies to be made later.
    std::function<void()> onCopying;

    // Every message made, oldest first.
    const QList<QJsonObject> &made() const { return _made; }
    int madeIn(qint64 chat) const;
    // The next message id of this origin (for messages made by others, a bot's answer say).
    qint64 takeId() { return ++_nextId; }

    // The answers, for tests that script a route of their own.
    Handler handler(); // texts
    Reply text(const RecordedRequest &request);
    Reply editText(const RecordedRequest &request);
    Reply forward(const RecordedRequest &request);
    Reply save(const RecordedRequest &request);
    Reply files(const RecordedRequest &request);
    Reply receipt(const RecordedRequest &request);
    Reply voice(const RecordedRequest &request);

    // The chat a request's path names (people and groups by their own paths).
    static qint64 chatOf(const RecordedRequest &request);

private:
    QJsonObject make(qint64 chat, const QString &text, const QString &clientId, const QJsonObject &file = {},
                     const QJsonObject &extra = {});
    struct Copied {
        QList<QJsonObject> made;
        int copying = 0;
    };
    struct LaterCopy {
        qint64 target = 0;
        qint64 sourceChat = 0;
        QString clientId;
        QJsonObject source;
    };
    // The copies of a forward or save: made once per (chat, client id); a refusal when a source is
    // gone or deleted.
    std::variant<Copied, Reply> copies(qint64 target, qint64 sourceChat, const QJsonArray &ids,
                                       const QString &clientId);
    Reply copiedReply(std::variant<Copied, Reply> copied);
    void push(const QJsonObject &frame);

    StandIn &_server;
    qint64 _nextId;
    int _receipts = 0;
    int _voices = 0;
    QList<QJsonObject> _made;
    QHash<QPair<qint64, QString>, QList<QJsonObject>> _byClientId;
    QHash<QPair<qint64, QString>, int> _copyingByClientId;
    QList<LaterCopy> _later;
};

} // namespace doz::test
