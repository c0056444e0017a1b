#include "state/chat_download_chain.h"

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
    explicit ChatDownloadChains(QObject *parent) : QObject(parent)
    {
        setObjectName(QStringLiteral("chat-download-chains"));
    }
    QHash<QString, std::shared_ptr<ChainGate>> tails; // file id -> the gate the last action opens
};

ChatDownloadChains &chainsOf(AppState &app)
{
    // Found by name: without a meta-object of its own, findChild would take any child for it.
    auto *chains = app.findChild<ChatDownloadChains *>(QStringLiteral("chat-download-chains"),
                                                       Qt::FindDirectChildrenOnly);
    if (!chains)
        chains = new ChatDownloadChains(&app);
    return *chains;
}

// Ends an action's turn however the action ends: the next one may start, and the entry goes when
// no later action took the file's chain meanwhile.
class TurnEnd {
public:
    TurnEnd(ChatDownloadChains *chains, QString id, std::shared_ptr<ChainGate> mine)
        : chains(chains), id(std::move(id)), mine(std::move(mine))
    {
    }
    TurnEnd(const TurnEnd &) = delete;
    TurnEnd &operator=(const TurnEnd &) = delete;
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
    // A constructed local and named awaitables: GCC 12 ends brace-initialized locals and the
    // temporaries of a co_await expression too early inside a coroutine.
    const TurnEnd end(&chains, file.id, mine);
    if (previous) {
        ChainGate::Awaiter waiting{previous};
        co_await waiting;
    }
    auto running = action();
    co_await std::move(running);
}

int chatDownloadChains(AppState &app)
{
    return int(chainsOf(app).tails.size());
}

} // namespace doz
