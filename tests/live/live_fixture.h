#pragma once

// A signed-in state object for the live events and the merge: a closed local origin, a device
// store that keeps what it is sent (so the recorder records for real), the manual clock, a local
// time the test sets, and the notifications it would raise.

#include "engine/clock.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "models/user_settings.h"
#include "state/chats_state.h"
#include "state/live_events.h"
#include "state/prefs_state.h"
#include "state/session_state.h"
#include "state/state.h"
#include "state/store_binding.h"
#include "state/sync_state.h"
#include "store/device_store.h"
#include "store/store_recorder.h"
#include "support/fake_device_store.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "cache/chat_cache_io.h"
#include "support/test_desk.h"

#include <QDate>
#include <QDateTime>
#include <QJsonObject>
#include <QTime>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <variant>

namespace doz::test {

// The id decides text and date: message 5 reads "m5" and is dated five seconds after the base
// time, so a higher id is also a later message.
inline ChatMessage liveMessage(qint64 chat, qint64 id, bool fromBot = true)
{
    ChatMessage m;
    m.id = id;
    m.botId = chat;
    m.fromBot = fromBot;
    m.text = QStringLiteral("m%1").arg(id);
    m.date = json::timeFromMs(1'700'000'000'000 + id * 1000);
    return m;
}

// An own message still being sent. It takes its date separately, because staged messages are
// ordered by date and not by id.
inline ChatMessage stagedMessage(qint64 chat, qint64 id, qint64 dateMs)
{
    ChatMessage m = liveMessage(chat, id, false);
    m.pending = true;
    m.date = json::timeFromMs(dateMs);
    return m;
}

// Username and avatar follow from the id, such as bot100 and av-bot100, so tests can tell whose
// avatar was used.
inline BotInfo botRecord(qint64 id, const QString &name)
{
    BotInfo bot;
    bot.id = id;
    bot.username = QStringLiteral("bot%1").arg(id);
    bot.storedName = name;
    bot.avatar = QStringLiteral("av-bot%1").arg(id);
    return bot;
}

// The frame has no pts, so it stands outside the sync's order until a test inserts pts and
// pts_count.
inline QJsonObject messageFrame(const ChatMessage &message, const QString &type = QStringLiteral("message"))
{
    return QJsonObject{{"type", type}, {"message", message.toJson()}};
}

class LiveTest : public ::testing::Test {
protected:
    // Also the id of the Saved chat, the user's chat with themselves.
    static constexpr qint64 kMe = 42;
    static constexpr qint64 kBot = 100;

    // recordNotes: the notifications are kept in notes instead of reaching the desktop.
    explicit LiveTest(bool recordNotes = true)
    {
        auto device = std::make_unique<FakeDeviceStore>();
        // Kept before the pointer is moved away; the store binding owns the store from then on.
        fake = device.get();
        state->storeBinding()._useStores(std::move(device), std::make_unique<MemoryChatCache>());
        Account me;
        me.id = kMe;
        me.username = QStringLiteral("me");
        me.features.groupFiles = true;
        state->setUser(me);
        state->session().booting = false;
        // Read at each call, so setLocalTime also works after construction.
        state->_clock = [this] { return localNow; };
        auto desk = std::make_unique<TestDesk>();
        // The desk gets addresses, not values: tests switch windowActive and clear notes long
        // after the desk was handed over.
        desk->active = &windowActive;
        if (recordNotes)
            desk->notes = &notes;
        state->live()._useDesk(std::move(desk));
        // Set-up calls such as listed() may count here too, so a test that checks an exact number
        // sets changes to 0 first.
        QObject::connect(state.get(), &AppState::changed, [this] { ++changes; });
    }

    ~LiveTest() override
    {
        // Refreshes of the chat list end (the closed origin refuses them) before the test does.
        for (int i = 0; i < 3; ++i)
            spinOnce();
        spinUntil([this] { return api->inFlightCount() == 0; }, 2000);
        spinOnce();
    }

    ChatsState &chats() { return state->chatsState(); }
    LiveEvents &live() { return state->live(); }
    void known(const BotInfo &bot) { chats().learnPartner(bot); }
    // The partner is learned before its row is added, and the row goes to the end of a copy of the
    // present list.
    void listed(const BotInfo &bot, std::optional<ChatMessage> last = {})
    {
        known(bot);
        ChatSummary row;
        row.chat = bot;
        row.lastMessage = std::move(last);
        chats().setChats(QList<ChatSummary>(chats().chats()) << row);
    }
    QList<qint64> rowOrder() const
    {
        QList<qint64> ids;
        for (const ChatSummary &row : state->chatsState().chats())
            ids << row.chat.id;
        return ids;
    }
    QList<qint64> windowIds(qint64 chat) const
    {
        QList<qint64> ids;
        for (const ChatMessage &m : state->chatsState().window(chat))
            ids << m.id;
        return ids;
    }
    // Empty both when the chat has no row and when its row has no last message.
    std::optional<ChatMessage> rowLast(qint64 chat) const
    {
        for (const ChatSummary &row : state->chatsState().chats())
            if (row.chat.id == chat)
                return row.lastMessage;
        return std::nullopt;
    }
    // Store puts recorded so far (taken out of the recorder).
    int takePuts()
    {
        auto batch = state->storeBinding().recorder().take(state->generation());
        if (!batch)
            return puts;
        for (const auto &op : batch->ops)
            if (std::holds_alternative<store::PutOp>(op))
                ++puts;
        return puts;
    }
    // Changes a copy and hands it back whole, so the change goes through setPrefs like a real one.
    void editPrefs(const std::function<void(Prefs &)> &change)
    {
        Prefs prefs = state->preferences().prefs();
        change(prefs);
        state->preferences().setPrefs(std::move(prefs));
    }
    void setting(const std::function<void(UserSettings &)> &change)
    {
        editPrefs([&](Prefs &prefs) { change(prefs.settings); });
    }
    void setLocalTime(int hour, int minute) { localNow = QDateTime(QDate(2026, 12, 16), QTime(hour, minute)); }

    // The order of these members matters: the clock is in place before the state is built and, as
    // members end in reverse, stays until the state is gone.
    ManualClock clock;
    ScopedClock scoped{clock};
    StateParts parts;
    // References into parts, which owns both objects.
    std::unique_ptr<Api> &api = parts.api;
    std::unique_ptr<AppState> &state = parts.state;
    FakeDeviceStore *fake = nullptr;
    QDateTime localNow = QDateTime(QDate(2026, 12, 16), QTime(12, 0));
    bool windowActive = false;
    QList<MessageNote> notes;
    int changes = 0;
    int puts = 0;
};

} // namespace doz::test
