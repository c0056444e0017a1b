#pragma once

// Bot chat 5 with a pinned message and the assistant's plan on the stand-in, its newest message the
// bot's card of that plan, and a second start of the app over the same device store and secure
// store, with the server up or down.

#include "deletion/deletion_fixture.h"

#include "state/plans_state.h"
#include "store/device_store.h"
#include "support/stand_in_plans.h"

#include <QJsonObject>
#include <QUrl>

#include <memory>

namespace doz::test {

class PinRestartTest : public DeletionTest {
protected:
    static constexpr qint64 kCard = 121;
    static constexpr qint64 kPinned = 100;

    PinRestartTest()
    {
        deletions.planPart = plans.barPart();
        deletions.pin(kChat, kPinned, false, QStringLiteral("Lịch họp"));
        const QJsonObject plan = StandInPlans::demoPlan(double(clock.nowMs()) / 1000);
        plans.set(kChat, plan);
        QJsonObject card = historyMessage(kChat, kCard);
        card.insert("card", QJsonObject{{"type", "plan"}, {"plan_id", plan.value("plan_id")}});
        history.add(kChat, card);
        sync.putChat(QJsonObject{{"bot", QJsonObject{{"id", kChat}, {"username", "bot5"}}}, {"last_message", card}});
    }

    // The first run: chat 5 opened with its pins and plan, and all of it in the device store.
    void firstRun()
    {
        ready();
        ASSERT_TRUE(spinUntil([&] { return chats().pinSnapshot(kChat) && state->plans().plan(kChat); }));
        await(state->storeBinding()._flushNow());
    }

    // The app quits and starts again on this device; down: the server cannot be reached meanwhile.
    void restart(bool down)
    {
        state.reset();
        server.refuse(down);
        api = std::make_unique<Api>(QUrl(server.origin()));
        state = std::make_unique<AppState>(api.get(), &store, nullptr);
        state->storeBinding()._useStores(std::make_unique<store::IsolateDeviceStore>(root.path()),
                                         std::make_unique<MemoryChatCache>());
        await(state->session().boot());
        ASSERT_TRUE(state->storeBinding().booted());
        ASSERT_TRUE(state->user());
        settle();
    }

    StandInPlans plans{server};
};

} // namespace doz::test
