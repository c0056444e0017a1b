#include "files/chat_download_chain.h"

#include "base/serial_chain.h"
#include "state/state.h"

#include <QHash>
#include <QObject>
#include <QPointer>

#include <memory>
#include <utility>

namespace doz {

namespace {

// The chains of one state object, living as long as it does.
class ChatDownloadChains : public QObject {
public:
    using QObject::QObject;
    QHash<QString, std::shared_ptr<ChainGate>> tails; // file id -> the gate the last action opens
};

ChatDownloadChains &chainsOf(AppState &app)
{
    auto *chains = app.findChild<ChatDownloadChains *>(QString(), Qt::FindDirectChildrenOnly);
    if (!chains)
        chains = new ChatDownloadChains(&app);
    return *chains;
}

// Ends an action's turn however the action ends: the next one may start, and the entry goes when
// no later action took the file's chain meanwhile.
struct TurnEnd {
    QPointer<ChatDownloadChains> chains;
    QString id;
    std::shared_ptr<ChainGate> mine;
    ~TurnEnd()
    {
        mine->open();
        if (chains && chains->tails.value(id) == mine)
            chains->tails.remove(id);
    }
};

} // namespace

QCoro::Task<> withChatDownload(AppState &app, ChatFile file, std::function<QCoro::Task<>()> action)
{
    ChatDownloadChains &chains = chainsOf(app);
    std::shared_ptr<ChainGate> previous = chains.tails.value(file.id);
    auto mine = std::make_shared<ChainGate>();
    chains.tails.insert(file.id, mine);
    const TurnEnd end{QPointer<ChatDownloadChains>(&chains), file.id, mine};
    if (previous)
        co_await ChainGate::Awaiter{previous};
    co_await action();
}

int chatDownloadChains(AppState &app)
{
    return int(chainsOf(app).tails.size());
}

} // namespace doz
