#pragma once

// An HTTPS file server on 127.0.0.1 for the self-update downloads: a certificate authority and a
// server certificate for "localhost" and its subdomains are made when it starts (by the openssl
// program, into a temporary folder), and only a client given authority() trusts it. Each path
// answers with a status, a body, a redirect, or stops after some bytes (until sendRest) or drops
// the connection there.
//
//   StandInHttps files;
//   files.serve("/a.deb", {.body = bytes});
//   files.serve("/slow.deb", {.body = bytes, .stallAfter = 1000}); // then files.sendRest()
//   request.trust = {files.authority()}; request.connectPort = files.port();

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTemporaryDir>

class QSslServer;
class QSslSocket;

namespace doz::test {

class StandInHttps : public QObject {
    Q_OBJECT
public:
    struct Answer {
        int status = 200;
        QByteArray body;
        QString location;       // a redirect's target (status 302 unless given)
        qint64 stallAfter = -1; // body bytes sent before it waits for sendRest()
        qint64 dropAfter = -1;  // body bytes sent before the connection is reset
        bool noHeaders = false; // the request is read and never answered
    };

    StandInHttps();
    ~StandInHttps() override;

    bool ready() const { return _ready; }
    quint16 port() const;
    QSslCertificate authority() const { return _authority; }

    void serve(const QString &path, const Answer &answer) { _answers.insert(path, answer); }
    // Sends n more bytes of every stalled answer (all that is left when n < 0).
    void sendRest(qint64 n = -1);
    QStringList requested() const { return _requested; }

private:
    struct Pending {
        QPointer<QSslSocket> socket;
        QByteArray rest;
    };
    void accept();
    void answer(QSslSocket *socket, const QString &path);

    QTemporaryDir _dir;
    QSslServer *_server = nullptr;
    QSslCertificate _authority;
    QSslCertificate _certificate;
    QSslKey _key;
    bool _ready = false;
    QHash<QString, Answer> _answers;
    QList<Pending> _stalled;
    QStringList _requested;
};

} // namespace doz::test
