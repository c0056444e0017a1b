#pragma once

// The HTTP side of the stand-in as tests see it: requests as they arrived, answers to send, and the
// script of one route with its faults. Included through "support/stand_in.h".

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace doz::test {

class HttpConnection;
class StandIn;

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// Header names compare without regard to case; the original spelling and order are kept.
struct Headers {
    HeaderList items;
    QByteArray value(const QByteArray &name) const; // the first one; empty when absent
    QList<QByteArray> values(const QByteArray &name) const;
    bool has(const QByteArray &name) const;
};

// One part of a multipart/form-data body.
struct MultipartPart {
    QString name;
    QString filename; // empty when the part carries no filename
    QByteArray contentType;
    Headers headers;
    QByteArray data;
};

struct RecordedRequest {
    QByteArray method;
    QString path;                         // decoded, without the query
    QByteArray target;                    // the request target exactly as sent
    QList<QPair<QString, QString>> query; // decoded items in order
    Headers headers;
    QByteArray body;            // de-chunked
    QList<MultipartPart> parts; // filled for multipart/form-data bodies

    QByteArray header(const QByteArray &name) const { return headers.value(name); }
    bool hasQuery(const QString &name) const;
    QString queryItem(const QString &name) const;         // the first one; empty when absent
    QJsonValue json() const;                              // the body parsed as JSON; undefined when it is not JSON
    const MultipartPart *part(const QString &name) const; // the first part of that name or null
};

// A body made piece by piece as the connection takes it (never held whole), with its own faults.
struct BodyStream {
    qint64 size = 0;
    std::function<QByteArray(qint64 offset, qint64 length)> read; // the bytes at offset
    bool contentLength = true; // false: no length header, the end of the body closes the connection
    qint64 cutAfter = -1;      // after this many body bytes the connection closes in order
    qint64 dropAfter = -1;     // after this many body bytes the connection is reset
    qint64 stallAfter = -1;    // after this many body bytes nothing more until StandIn::release()
    bool chunked = false;      // sent with "Transfer-Encoding: chunked" (no length header)
    qint64 bytesPerSecond = 0; // above 0: paced, a twentieth of this every 50 ms
};

// An answer to send: status, headers and body bytes (or a streamed body).
struct Reply {
    int status = 200;
    HeaderList headers;
    QByteArray body;
    std::shared_ptr<BodyStream> stream; // when set, the body comes from it instead

    static Reply json(int status, const QJsonValue &value, const HeaderList &headers = {});
    static Reply raw(int status, const QByteArray &body, const QByteArray &contentType = "text/plain; charset=utf-8",
                     const HeaderList &headers = {});
    static Reply html404();
    Reply &header(const QByteArray &name, const QByteArray &value);
};

using Handler = std::function<Reply(const RecordedRequest &)>;

// How an answer is delivered. Faults make the transport misbehave on purpose.
enum class Fault {
    None,
    StallBeforeHeaders, // nothing is sent until StandIn::release() (or the client gives up)
    StallMidBody,       // headers and the first bytes of the body, then nothing until release()
    DropMidBody,        // headers and the first bytes of the body, then the connection is reset
    Reset,              // the connection is reset (abortive close) without any answer
};

// The script of one route: a sequence of answers used in order; the last one repeats.
class Route {
public:
    Route &json(int status, const QJsonValue &value, const HeaderList &headers = {});
    Route &raw(int status, const QByteArray &body, const QByteArray &contentType = "text/plain; charset=utf-8",
               const HeaderList &headers = {});
    Route &reply(const Reply &reply);
    Route &handle(Handler handler);                                     // computes the answer from the request
    Route &handle(Handler handler, Fault fault, int bytes = 0);         // the same, delivered with a fault
    Route &notJson(int status = 200);                                   // a body that does not parse as JSON
    Route &html404();                                                   // the HTML "not found" page
    Route &stall(const Reply &after = Reply::json(200, QJsonObject())); // headers held until release()
    Route &stallMidBody(const Reply &reply, int bytesBeforeStall);      // body held until release()
    Route &dropMidBody(const Reply &reply, int bytesBeforeDrop);
    Route &reset();

    int hits() const { return _hits; } // requests this route answered

private:
    friend class StandIn;
    friend class HttpConnection;
    struct Step {
        Handler handler;
        Fault fault = Fault::None;
        int bytes = 0;
    };
    Route &add(Step step);
    const Step &next();

    std::vector<Step> _steps;
    int _hits = 0;
};

} // namespace doz::test
