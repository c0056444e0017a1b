#pragma once

// One HTTP/1.1 connection of the stand-in: reads requests (content length or chunked, multipart
// bodies parsed), records them, answers from the route scripts with their faults, and hands a
// WebSocket upgrade to the hub. Internal to the stand-in.

#include "support/stand_in_http.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>

#include <memory>

class QTcpSocket;

namespace doz::test {

class StandIn;

class HttpConnection : public QObject {
public:
    HttpConnection(QTcpSocket *socket, StandIn *owner);

    bool stalled() const { return _stalled; }
    // Sends what a stalled answer holds back; false when nothing was stalled.
    bool release();
    void drop();

private:
    void gone();
    void process();
    bool parseHead(const QByteArray &head);
    bool isUpgrade() const;
    // The body so far is complete: true, with it in _request.body.
    bool readBody();
    void finishRequest();
    void respond(const Reply &reply, Fault fault, int bytes);
    void badRequest();
    void upgrade();
    // Writes the next pieces of a streamed body while the socket takes them.
    void pumpStream();
    void endStream();

    QPointer<QTcpSocket> _socket;
    StandIn *_owner;
    QByteArray _buffer;
    RecordedRequest _request;
    bool _haveHead = false;
    bool _chunked = false;
    bool _http10 = false;
    qint64 _contentLength = 0;
    bool _closeAfter = false;
    bool _stalled = false;
    bool _gone = false;
    bool _broken = false;
    QByteArray _pending;
    std::shared_ptr<BodyStream> _stream; // the body being streamed; no further request is read meanwhile
    qint64 _streamed = 0;
    bool _streamStalled = false;
    bool _paceWait = false; // a paced body waits for its next piece
};

} // namespace doz::test
