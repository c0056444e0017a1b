/*
 * Gives a search run its places to ask and everything else it needs from the session. searchRun()
 * wires a run to a host object that calls back into this state for sources and for the test of
 * deleted messages, while a one-chat source comes back through searchInChat(), which routes the
 * request to the chat's server. The set of servers without search lives in the session's part and
 * is shared with each run.
 */
#include "state/search_state.h"

#include "api/api.h"
#include "state/search_run.h"
#include "state/search_source.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/session.h"
#include "state/state.h"
#include "state/store_binding.h"

namespace doz {

// The session's part.
struct SearchState::Fields {
    std::shared_ptr<QSet<QString>> unsupportedHosts = std::make_shared<QSet<QString>>();
};

std::shared_ptr<QSet<QString>> SearchState::_unsupportedHosts() const
{
    return _app.current().part<Fields>().unsupportedHosts;
}

const QSet<QString> &SearchState::unsupportedHosts() const
{
    return *_unsupportedHosts();
}

SearchSources SearchState::searchSources(std::optional<qint64> chatId)
{
    const OriginsState &origins = _app.origins();
    // Before the socket was ever started the sources are given out as usual; an empty list is the
    // sign that there is nobody to ask.
    if (origins.socketStarted() && !origins.socketUp())
        return {};
    if (chatId)
        return {std::make_shared<ChatSearchSource>(_app, *chatId)};
    SearchSources sources{std::make_shared<ApiSearchSource>(_app.api->origin.toString(), *_app.api)};
    for (const QString &origin : _app.origins().watching()) {
        Api &node = _app.origins()._node(origin);
        sources.push_back(std::make_shared<ApiSearchSource>(node.origin.toString(), node));
    }
    return sources;
}

QCoro::Task<SearchPage> SearchState::searchInChat(qint64 chatId, QString query, AbortSignal abort, bool firstPage,
                                                  std::optional<QString> cursor)
{
    // The request is built from copies and nothing is moved out of them, so the same function can
    // be called again for another server.
    auto routed = _app.origins()._routed<SearchPage>(
        chatId, [=](Api &api) { return api.searchMessages(query, abort, chatId, firstPage, cursor); });
    co_return co_await std::move(routed);
}

bool SearchState::_searchGone(qint64 chatId, qint64 messageId) const
{
    // The cleared mark counts as cleared itself: with a mark of 50, message 50 is gone and 51
    // stays.
    return _app.storeBinding().isDeleted(chatId, messageId) || messageId <= _app.chatsState().clearedUpTo(chatId);
}

namespace {

// A run's asks, answered by the session's search concern.
class SessionSearchHost final : public SearchRunHost {
public:
    SessionSearchHost(SearchState &search, std::optional<qint64> chatId) : _search(search), _chatId(chatId) {}
    std::vector<std::shared_ptr<SearchSource>> sources() override { return _search.searchSources(_chatId); }
    bool gone(qint64 chat, qint64 message) const override { return _search._searchGone(chat, message); }

private:
    SearchState &_search;
    const std::optional<qint64> _chatId;
};

} // namespace

std::unique_ptr<SearchRun> SearchState::searchRun(std::optional<qint64> chatId, QObject *parent)
{
    SearchRun::Wiring wiring;
    wiring.host = std::make_unique<SessionSearchHost>(*this, chatId);
    wiring.inChat = chatId.has_value();
    wiring.deletions = &_app.chatsState().deletedMessages;
    wiring.reconnects = &_app.origins()._socketUps;
    wiring.unsupportedHosts = _unsupportedHosts();
    return std::make_unique<SearchRun>(std::move(wiring), parent);
}

} // namespace doz
