#pragma once

// A signed-in state object against the stand-in on the manual clock, with a real device store:
// the history fixture's bot chat 5, plus the people, contacts and blocks of the stand-in. Person
// 7 ("an") has a chat in the list; the test adds what else it needs.

#include "history/history_fixture.h"

#include "state/blocks_state.h"
#include "state/home_state.h"
#include "state/live_events.h"
#include "state/people.h"
#include "store/store_batch.h"
#include "support/stand_in_people.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

#include <optional>

namespace doz::test {

inline QJsonObject personJson(qint64 id, const QString &username, const QString &name)
{
    return QJsonObject{{"id", id}, {"username", username}, {"name", name}};
}

class PeopleTest : public HistoryTest {
protected:
    static constexpr qint64 kPerson = 7;

    PeopleTest()
    {
        people.addPerson(personJson(kPerson, "an", "An"));
        sync.putChat(
            QJsonObject{{"person", personJson(kPerson, "an", "An")}, {"last_message", historyMessage(kPerson, 3)}});
    }

    PeopleState &persons() { return state->people(); }
    qint64 me() const { return state->user()->id; }
    std::optional<BotInfo> row(qint64 chat) const
    {
        for (const ChatSummary &summary : state->chatsState().chats())
            if (summary.chat.id == chat)
                return summary.chat;
        return std::nullopt;
    }
    BlocksState &blocks() { return state->blocks(); }
    // The book's entry (an empty record when none).
    BotInfo entry(qint64 id) const { return state->chatsState().bots().value(id); }
    // A person entry stored straight in the book.
    void know(const QJsonObject &person) { chats().learnPartner(BotInfo::fromPerson(person)); }
    int byName(const QString &name) const
    {
        return int(server.requests("GET", "/api/v1/people/by-name/" + name).size());
    }
    // The names of the ops the recorder holds, taken out of it.
    QStringList takeOps()
    {
        QStringList names;
        if (auto batch = recorder().take(state->generation()))
            for (const auto &op : batch->ops)
                names << QString::fromLatin1(store::opName(op));
        return names;
    }
    // Waits for the step the state started on its own and lets its answers settle.
    void waitFor(const std::function<bool()> &done)
    {
        ASSERT_TRUE(spinUntil(done, 5000));
        settle();
    }

    StandInPeople people{server};
};

} // namespace doz::test
