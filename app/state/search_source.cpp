/*
 * Fetches one page of search hits, either from a fixed server's client or from whichever server
 * holds a chat at that moment. Both sources pass query, abort signal and cursor straight on and
 * keep no paging state.
 */
#include "state/search_source.h"

#include "api/api.h"
#include "search/search_client.h"
#include "state/search_state.h"
#include "state/origins_state.h"
#include "state/state.h"

namespace doz {

SearchSource::~SearchSource() = default;

ApiSearchSource::ApiSearchSource(QString server, Api &api) : _server(std::move(server)), _api(&api) {}

QCoro::Task<SearchPage> ApiSearchSource::page(QString query, AbortSignal abort, bool firstPage,
                                              std::optional<QString> cursor)
{
    // The client may be gone before its source; the guarded pointer then reads null and the search
    // counts as offline.
    if (!_api)
        throw SearchOffline();
    auto task = _api->searchMessages(std::move(query), std::move(abort), std::nullopt, firstPage, std::move(cursor));
    co_return co_await std::move(task);
}

QCoro::Task<SearchPage> ChatSearchSource::page(QString query, AbortSignal abort, bool firstPage,
                                               std::optional<QString> cursor)
{
    auto task = _app.search().searchInChat(_chatId, std::move(query), std::move(abort), firstPage, std::move(cursor));
    co_return co_await std::move(task);
}

QString ChatSearchSource::server() const
{
    return _app.origins().apiFor(_chatId).origin.toString();
}

} // namespace doz
