#pragma once

// A signed-in state object against the stand-in on the manual clock, with a real device store in
// a temporary folder: the own origin serves its chat list with a mark (so stored heads can be
// live) and the seeded history of bot chat 5 (messages 1..120).

#include "session/session_fixture.h"

#include "models/chat_message.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/session_state.h"
#include "state/store_binding.h"
#include "store/device_store.h"
#include "store/store_recorder.h"
#include "support/stand_in_history.h"
#include "support/stand_in_sync.h"
#include "state/sync_state.h"

#include <QJsonObject>
#include <QTemporaryDir>

#include <memory>

namespace doz::test {

inline ChatMessage chatMessage(qint64 chat, qint64 id)
{
    return ChatMessage::fromJson(historyMessage(chat, id));
}

class HistoryTest : public SessionTest {
protected:
    static constexpr qint64 kChat = 5;

    HistoryTest()
    {
        state->storeBinding()._useStores(std::make_unique<store::IsolateDeviceStore>(root.path()),
                                         std::make_unique<MemoryChatCache>());
        sync.serve();
        sync.putChat(QJsonObject{{"bot", QJsonObject{{"id", kChat}, {"username", "bot5"}}},
                                 {"last_message", historyMessage(kChat, 120)}});
        history.seed(kChat, 1, 120);
    }

    ~HistoryTest() override
    {
        server.release();
        for (int i = 0; i < 5; ++i)
            spinOnce();
    }

    // Signs in and waits for the chat list with its mark and for the device store.
    void signIn()
    {
        serveOrigins(server, {});
        signInTestState(*state, accounts, "an", "pw");
        ASSERT_TRUE(spinUntil([&] {
            return state->sync()._syncFor(QString()).mark() && state->storeBinding()._storeOn()
                   && !state->chatsState().chats().isEmpty();
        }));
        settle();
    }
    void settle()
    {
        for (int i = 0; i < 5; ++i)
            spinOnce();
    }
    ChatsState &chats() { return state->chatsState(); }
    store::StoreRecorder &recorder() { return state->storeBinding().recorder(); }
    QList<qint64> windowIds(qint64 chat = kChat) const
    {
        QList<qint64> ids;
        for (const ChatMessage &m : state->chatsState().window(chat))
            ids << m.id;
        return ids;
    }
    int historyRequests() const { return int(server.requests("GET", StandInHistory::path(kChat)).size()); }
    // The newest page went to the device store and reached it.
    void openAndStore()
    {
        await(chats().openChat(kChat));
        await(state->storeBinding()._flushNow());
    }
    // The window's flags are forgotten and its messages dropped: the chat counts as never loaded.
    void forgetWindow() { chats()._dropWindow(kChat); }
    // The history route answers with a fault for now.
    Route &historyRoute() { return server.replace("GET", StandInHistory::path(kChat)); }
    void restoreHistory() { historyRoute().handle(history.handler()); }
    // Messages shown as the chat's window while no page has told its extent yet (as after a
    // refresh forgot the window's flags).
    void putWindowOfUnknownExtent(qint64 chat, const QList<ChatMessage> &messages)
    {
        chats().putWindow(chat, messages, false);
        chats()._forgetPinsAndWindow(chat);
    }

    QTemporaryDir root;
    StandInSync sync{server, "e", 0};
    StandInHistory history{server};
};

} // namespace doz::test
