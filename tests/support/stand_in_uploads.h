#pragma once

// The file store of a stand-in: resumable uploads. POST <chat path>/uploads reserves an upload and
// POST <chat path>/uploads/<id>/ticket renews its ticket (404 for an unknown id); the upload address
// is served by a server of its own that reads request bodies as they stream in, so it can cut a
// body after some bytes, read it at a set rate, stall, and tell a reset connection from a closed one.
//
//   doz::test::StandInUploads uploads(server);
//   uploads.chunk = 1'048'576;              // the "chunk" of new reservations (undefined: none)
//   uploads.cutPut(0, 300'000);             // the first PUT is reset after 300,000 body bytes
//   uploads.answerNext("PUT", 503);         // the next PUT is answered 503 (its body is read first)
//   uploads.stallPut(1);                    // the second PUT's body is held until release()
//   ... upload ...
//   EXPECT_EQ(uploads.sha256(id), expected);
//
// HEAD answers "Upload-Offset". PUT needs "Content-Range: bytes <first>-<last>/<size>" with the
// upload's size, a first byte at or below the stored offset (409 otherwise) and a body of that
// length; bytes below the stored offset are skipped, the rest are kept (also from a body that is
// cut), and the answer to the step that completes the upload carries {"receipt"}. Both need
// "Authorization: DOZ-Upload <ticket>" with the upload's current ticket (401 otherwise).

#include "support/stand_in.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QTcpServer;

namespace doz::test {

class UploadConnection;

class StandInUploads : public QObject {
public:
    explicit StandInUploads(StandIn &server);
    ~StandInUploads() override;

    // One request to an upload address as it arrived.
    struct Seen {
        QByteArray method;
        QString uploadId;
        QByteArray authorization;
        QByteArray range; // "Content-Range", empty when none
        qint64 first = -1, last = -1;
        qint64 bodyBytes = 0; // body bytes the stand-in read
        int status = 0;       // 0: no answer (cut, reset or stalled)
        bool reset = false;   // the client reset the connection (an abortive close)
    };

    // Settings of new reservations.
    QJsonValue chunk = QJsonValue::Undefined;
    std::optional<qint64> receiptExp;            // "exp" of receipts (seconds); none: no "exp"
    bool keepBytes = true;                       // false: only a running SHA-256 and count per upload
    qint64 keepBytesUpTo = 0;                    // with keepBytes false, smaller uploads keep theirs anyway
    std::optional<int> ticketUses;               // requests a ticket is good for; none: no limit
    qint64 readRate = 0;                         // body bytes a second; 0: as fast as they come
    std::function<void(const Seen &)> onRequest; // called when a request's head is in
    std::optional<int> unavailableFrom;          // reservations from this one on (1-based) answer 404

    // Faults.
    void cutPut(int putIndex, qint64 afterBodyBytes); // the PUT of that index (0-based) is reset then
    void answerNext(const QByteArray &method, int status, const HeaderList &headers = {}, const QJsonObject &body = {});
    void stallPut(int putIndex); // the body of the PUT of that index is not read until release()
    void release();
    void expireTicket(const QString &id); // its current ticket answers 401 from now on
    void drop(const QString &id);         // the server forgets the upload (tickets: 404)

    // Makes an upload as a reservation would; answers the reservation map.
    QJsonObject reserve(qint64 size, const QString &name = QStringLiteral("f.bin"));

    // The file a reservation named: {"name", "mime", "size"} (empty for an unknown id).
    QJsonObject fileOf(const QString &id) const;
    // The upload id a receipt names (empty when it does not read).
    static QString uploadOf(const QString &receipt);
    int reservations() const { return _reservations; }

    QString url(const QString &id) const;
    QList<QString> ids() const { return _order; }
    QByteArray bytes(const QString &id) const;
    QByteArray sha256(const QString &id) const;
    qint64 offset(const QString &id) const;
    qint64 received(const QString &id) const; // every body byte read for the upload, repeats included
    QString ticket(const QString &id) const;
    QList<Seen> seen() const { return _seen; }
    QList<Seen> seen(const QByteArray &method) const;
    int resets() const;
    int puts() const { return _puts; }
    // Receipts are "<base64url JSON>.sig"; the JSON holds "upload_id" and, when set, "exp".
    static QString receiptFor(const QString &id, std::optional<qint64> exp);

private:
    friend class UploadConnection;
    struct Upload {
        QString id;
        qint64 size = 0;
        QJsonObject file;
        QString ticket;
        int ticketSerial = 0;
        int ticketUsed = 0;
        bool ticketDead = false;
        qint64 offset = 0;
        qint64 received = 0;
        bool keeps = true; // the bytes are kept, else only hashed
        QByteArray bytes;
        std::shared_ptr<QCryptographicHash> hash;
        QByteArray digest; // once complete, in hash-only mode
    };
    struct Scripted {
        QByteArray method;
        Reply reply;
    };
    Reply reserveRoute(const RecordedRequest &request);
    Reply ticketRoute(const RecordedRequest &request);
    void renew(Upload &upload);
    Upload &make(qint64 size);

    QTcpServer *_listener;
    QHash<QString, Upload> _uploads;
    QList<QString> _order;
    QList<Seen> _seen;
    QList<Scripted> _scripted;
    QMap<int, qint64> _cuts;
    QSet<int> _stalls;
    int _puts = 0;
    int _serial = 0;
    int _reservations = 0;
    QList<UploadConnection *> _connections;
};

} // namespace doz::test
