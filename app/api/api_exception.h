#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkReply>
#include <QString>

#include <exception>
#include <optional>

namespace doz {

// The one error of server calls.
class ApiException : public std::exception {
public:
    ApiException(int status, QString message, QString code = {}, QString home = {},
                 std::optional<QString> retryAfter = std::nullopt, bool rejectedBeforeWrite = false,
                 QJsonObject body = {});

    // No connection was made, the body broke, the request was aborted or the headers did not come in time.
    static ApiException noConnection(bool timedOut = false);

    // A copy that says the server certainly did not carry out the write.
    ApiException rejectedCopy() const;

    const char *what() const noexcept override;

    int status;      // 0 when no connection was made or the request was aborted
    QString message; // for the user
    QString code;    // machine code ("" when none)
    QString home;    // origin that owns the chat ("" when none)
    std::optional<QString> retryAfter;
    bool rejectedBeforeWrite;
    QJsonObject body;
    // The header deadline passed (status 0).
    bool timedOut = false;

private:
    QByteArray _what;
};

// A failure of the HTTP client itself: no connection, a broken body, or an abort by the client.
class TransportError : public std::exception {
public:
    TransportError(QNetworkReply::NetworkError error, QString text);
    static TransportError aborted();

    bool isAbort() const { return error == QNetworkReply::OperationCanceledError; }
    const char *what() const noexcept override { return _what.constData(); }

    QNetworkReply::NetworkError error;
    QString text;

private:
    QByteArray _what;
};

// The server takes no voice-message uploads; the clip goes as an ordinary file instead.
class VoiceUnsupported : public std::exception {
public:
    const char *what() const noexcept override { return "VoiceUnsupported"; }
};

// Whether a reply error means the connection or the body failed (as opposed to an HTTP error status,
// whose body is still a valid answer).
bool isTransportError(QNetworkReply::NetworkError error);

} // namespace doz
