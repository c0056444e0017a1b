#pragma once

// The search concern: the places a message search asks, the search of one chat routed to its
// home, whether a found message is gone on this device, and a wired search run. The servers
// already reported as lacking search are kept in the session's part, so they go with it.

#include "api/abort_signal.h"
#include "api/search_page.h"
#include "state/concern.h"

#include <QSet>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

class QObject;

namespace doz {

class SearchRun;
class SearchSource;

using SearchSources = std::vector<std::shared_ptr<SearchSource>>;

class SearchState : public StateConcern {
public:
    explicit SearchState(AppState &app) : StateConcern(app) {}

    // With the home socket started and down: none. With a chat: that chat's source. Otherwise the
    // own origin first, then every watched node in the order it was first watched.
    SearchSources searchSources(std::optional<qint64> chatId = std::nullopt);
    // The search of one chat on its home origin, following a 421 move.
    QCoro::Task<SearchPage> searchInChat(qint64 chatId, QString query, AbortSignal abort, bool firstPage,
                                         std::optional<QString> cursor);
    // The message was deleted on this device, or lies at or below its chat's cleared mark.
    bool _searchGone(qint64 chatId, qint64 messageId) const;
    // A run wired to this state: sources, deletions, the gone test, reconnects and the hosts set.
    std::unique_ptr<SearchRun> searchRun(std::optional<qint64> chatId = std::nullopt, QObject *parent = nullptr);

    // Servers already noted as lacking search; every run of the session shares them.
    const QSet<QString> &unsupportedHosts() const;

private:
    struct Fields;
    std::shared_ptr<QSet<QString>> _unsupportedHosts() const;
};

} // namespace doz
