#pragma once

// A signed-in state object against the stand-in on the manual clock: the own origin lists bot chat
// 5, person chat 3000 and a group, and makes messages of what is sent to them.

#include "session/session_fixture.h"

#include "base/detach.h"
#include "models/chat_message.h"
#include "state/chats_state.h"
#include "state/sends_state.h"
#include "state/session_state.h"
#include "support/stand_in_messages.h"
#include "support/stand_in_sync.h"
#include "state/sync_state.h"

#include <QJsonObject>

namespace doz::test {

class SendTest : public SessionTest {
protected:
    static constexpr qint64 kBot = 5;
    static constexpr qint64 kPerson = 3000;
    static constexpr qint64 kGroup = -1'000'000'000'007;

    SendTest()
    {
        sync.serve();
        sync.putChat(QJsonObject{{"bot", QJsonObject{{"id", kBot}, {"username", "bot5"}}}});
        sync.putChat(QJsonObject{
            {"person", QJsonObject{{"id", kPerson}, {"username", "lan"}, {"name", "Lan"}, {"kind", "person"}}}});
        sync.putChat(QJsonObject{{"group", QJsonObject{{"id", kGroup}, {"title", "Nhóm"}}}});
    }

    ~SendTest() override
    {
        server.release();
        for (int i = 0; i < 8; ++i)
            spinOnce();
    }

    void signIn()
    {
        serveOrigins(server, {});
        signInTestState(*state, accounts, "an", "pw");
        ASSERT_TRUE(spinUntil([&] { return state->chatsState().chats().size() == 3; }));
        settle();
    }
    static void settle()
    {
        for (int i = 0; i < 6; ++i)
            spinOnce();
    }
    // Moves the manual clock in small steps, letting each request reach the stand-in and come back.
    void advance(qint64 ms, qint64 step = 250)
    {
        for (qint64 done = 0; done < ms; done += step) {
            clock.advance(std::min(step, ms - done));
            spinUntil([&] { return api->inFlightCount() <= server.stalledCount(); }, 2000);
            settle();
        }
    }
    SendsState &sends() { return state->sends(); }
    QString textPath(qint64 chat) const
    {
        return chat == kPerson ? QStringLiteral("/api/v1/people/%1/messages").arg(chat)
                               : QStringLiteral("/api/v1/chats/%1/messages").arg(chat);
    }
    QList<ChatMessage> window(qint64 chat) const { return state->chatsState().window(chat); }
    std::optional<ChatMessage> pendingIn(qint64 chat) const
    {
        for (const ChatMessage &m : window(chat))
            if (m.pending)
                return m;
        return std::nullopt;
    }

    StandInSync sync{server, "e", 0};
    StandInMessages messages{server};
};

// Runs a send and keeps its outcome, so the test can move the clock while it waits.
struct SendOutcome {
    bool done = false;
    std::exception_ptr error;
};

inline QCoro::Task<> keepOutcome(QCoro::Task<> task, std::shared_ptr<SendOutcome> out)
{
    try {
        co_await task;
    } catch (...) {
        out->error = std::current_exception();
    }
    out->done = true;
}

inline std::shared_ptr<SendOutcome> started(QCoro::Task<> task)
{
    auto out = std::make_shared<SendOutcome>();
    detach(keepOutcome(std::move(task), out), "test send");
    return out;
}

inline std::optional<ApiException> apiFailure(const SendOutcome &out)
{
    try {
        if (out.error)
            std::rethrow_exception(out.error);
    } catch (const ApiException &e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace doz::test
