#pragma once

// The places a message search can ask: a server origin as a whole (the home search asks the
// account's own server and every watched node server), or the server that serves one chat (the
// find bar inside a conversation).

#include "api/abort_signal.h"
#include "api/search_page.h"

#include <QPointer>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class Api;
class AppState;

class SearchSource {
public:
    virtual ~SearchSource();
    // One page of hits; throws SearchOffline, SearchOff, SearchUnsupported, ApiException, a
    // TypeError for a malformed page, or the aborted TransportError once abort fired.
    virtual QCoro::Task<SearchPage> page(QString query, AbortSignal abort, bool firstPage,
                                         std::optional<QString> cursor) = 0;
    // The origin asked, as text: it names the source in notes, tie-breaks and retries.
    virtual QString server() const = 0;
};

// A whole server origin through its client.
class ApiSearchSource final : public SearchSource {
public:
    ApiSearchSource(QString server, Api &api);
    QCoro::Task<SearchPage> page(QString query, AbortSignal abort, bool firstPage,
                                 std::optional<QString> cursor) override;
    QString server() const override { return _server; }

private:
    const QString _server;
    // A node's client goes with the session; a run that outlives it finds nobody to ask.
    QPointer<Api> _api;
};

// One chat on whichever origin is its home when asked: a chat that moved is followed.
class ChatSearchSource final : public SearchSource {
public:
    ChatSearchSource(AppState &app, qint64 chatId) : _app(app), _chatId(chatId) {}
    QCoro::Task<SearchPage> page(QString query, AbortSignal abort, bool firstPage,
                                 std::optional<QString> cursor) override;
    QString server() const override;
    qint64 chatId() const { return _chatId; }

private:
    AppState &_app;
    const qint64 _chatId;
};

} // namespace doz
