// The stored list of unconfirmed texts: its form, every text in date and list order, broken
// entries skipped, one list per account and origin, and writes that land in call order.

#include "sending/pending_texts.h"

#include "support/test_helpers.h"
#include "support/test_keyring.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace doz::test {
namespace {

const QString kOrigin = QStringLiteral("http://127.0.0.1:8080");
// The last part of the key is the account id, so what the tests save for account 7 can be read
// from the store here without going through the class.
const QString kKey = QStringLiteral("zazazid.pending_texts.v1.http%3A%2F%2F127.0.0.1%3A8080.7");

// The client id grows with n, so texts with different n never share one. The optional fields keep
// their defaults, and the first test relies on that when it expects four keys.
PendingText textAt(int n, const QDateTime &date)
{
    PendingText text;
    text.chat = 5;
    text.clientId = QStringLiteral("0123456789abcdef:%1").arg(4503599627370496 + n);
    text.text = QStringLiteral("tin %1").arg(n);
    text.date = date;
    return text;
}

QJsonArray stored(const TestKeyring &store)
{
    return QJsonDocument::fromJson(store.value(kKey).value_or(QString()).toUtf8()).array();
}

TEST(PendingTextsStore, KeepsEveryTextInDateAndListOrderWithOptionalKeysLeftOut)
{
    TestKeyring store;
    PendingTexts texts(&store, kOrigin);
    const QDateTime base(QDate(2026, 12, 1), QTime(9, 30, 15, 250));
    QList<PendingText> list;
    // The dates run backwards, so saving has to reverse the list: i = 0 gets base plus 59 s and i
    // = 59 gets base plus 1 s. Texts 29 and 30 both get 30 s, which a sort that is not stable
    // could swap.
    for (int i = 0; i < 60; ++i)
        list.append(textAt(i, base.addSecs(i < 30 ? 59 - i : 59 - i + 1))); // two share a date
    // The newest text sets the optional fields to values that have to be stored, so it ends at
    // index 59 with all nine keys; its date is 09:30:15.250 plus 59 s.
    list[0].replyTo = 12;
    list[0].epoch = QStringLiteral("e");
    list[0].pts = 40;
    list[0].mayHaveArrived = false;
    list[0].person = true;
    await(texts.save(7, list));

    // No cap: every text the composer accepted stays until the server confirms it.
    const QJsonArray array = stored(store);
    ASSERT_EQ(array.size(), 60);
    // Oldest first; the equal dates of texts 29 and 30 keep their list order.
    QStringList order;
    for (const QJsonValue &v : array)
        order << v["text"].toString();
    EXPECT_EQ(order.first(), "tin 59");
    EXPECT_EQ(order.last(), "tin 0");
    EXPECT_LT(order.indexOf("tin 29"), order.indexOf("tin 30"));
    EXPECT_EQ(array[59].toObject(), (QJsonObject{{"chat", 5},
                                                 {"client_id", list[0].clientId},
                                                 {"text", "tin 0"},
                                                 {"date", "2026-12-01T09:31:14.250"},
                                                 {"reply_to", 12},
                                                 {"epoch", "e"},
                                                 {"pts", 40},
                                                 {"may_have_arrived", false},
                                                 {"p", true}}));
    // QJsonObject returns its keys sorted, so this list is alphabetical and says nothing about the
    // order of writing.
    EXPECT_EQ(array[0].toObject().keys(), QStringList({"chat", "client_id", "date", "text"}));

    const QList<PendingText> back = await(texts.load(7));
    ASSERT_EQ(back.size(), 60);
    EXPECT_EQ(back.last(), list[0]);
    // Another account of the origin sees none of them.
    EXPECT_TRUE(await(texts.load(8)).isEmpty());
    await(texts.save(7, {}));
    EXPECT_EQ(store.value(kKey), "[]");
}

TEST(PendingTextsStore, BrokenEntriesAreSkippedAndTheRestRestored)
{
    TestKeyring store;
    const QJsonObject good{{"chat", 5}, {"client_id", "ab:1"}, {"text", "ok"}, {"date", "2026-12-01T09:30:00.000"}};
    const auto with = [&good](const QString &key, const QJsonValue &value) {
        QJsonObject o = good;
        o.insert(key, value);
        return o;
    };
    // Three of these survive: the valid entry, the null reply_to, which counts as absent, and the
    // date with six decimals, cut to 123 ms. A number given as text, a fraction for pts or an
    // element that is no object costs that entry and not the list.
    const QJsonArray entries{good,
                             with("client_id", ""),
                             with("chat", "5"),
                             with("date", "hôm qua"),
                             with("pts", 1.5),
                             with("may_have_arrived", "no"),
                             with("reply_to", QJsonValue()),
                             with("date", "2026-12-01T09:30:00.123456"),
                             7};
    store.put(kKey, QString::fromUtf8(QJsonDocument(entries).toJson()));
    PendingTexts texts(&store, kOrigin);
    const QList<PendingText> back = await(texts.load(7));
    ASSERT_EQ(back.size(), 3);
    // Absent keys take their defaults: may_have_arrived reads as true, so an entry that says
    // nothing is treated as possibly delivered.
    EXPECT_TRUE(back[0].mayHaveArrived);
    EXPECT_FALSE(back[0].person);
    EXPECT_FALSE(back[1].replyTo);
    EXPECT_EQ(back[2].date.time().msec(), 123);

    for (const QString &broken : {QStringLiteral("{}"), QStringLiteral("không phải JSON"), QString()}) {
        store.put(kKey, broken);
        EXPECT_TRUE(await(texts.load(7)).isEmpty()) << qPrintable(broken);
    }
}

TEST(PendingTextsStore, WritesLandInCallOrderAndALoadSeesThemAll)
{
    TestKeyring store;
    store.holdWrites = {kKey};
    PendingTexts texts(&store, kOrigin);
    const QDateTime when(QDate(2026, 12, 1), QTime(8, 0));
    // QCoro tasks start when they are called, so both saves are queued in this order before
    // anything is awaited.
    auto first = texts.save(7, {textAt(1, when)});
    auto second = texts.save(7, {textAt(1, when), textAt(2, when)});
    bool loaded = false;
    QList<PendingText> seen;
    // The coroutine reaches its captures through this lambda object, so the lambda has a name and
    // outlives the run.
    auto load = [&]() -> QCoro::Task<> {
        auto task = texts.load(7);
        seen = co_await task;
        loaded = true;
    };
    auto running = load();
    spinOnce();
    EXPECT_FALSE(loaded);
    // Holding ends before the release, so a write that begins after the first has landed is not
    // held in its turn.
    store.holdWrites = false;
    store.release();
    ASSERT_TRUE(spinUntil([&] { return loaded; }));
    EXPECT_EQ(seen.size(), 2);
    EXPECT_EQ(store.writes.size(), 2);
    await(std::move(first));
    await(std::move(second));
}

} // namespace
TEST(PendingTextsStore, ARewriteKeepsEachTextAsItNowStands)
{
    // A long outbox is rewritten on every change: each rewrite must carry the changed texts as
    // they now are, the unchanged ones as before, and nothing of the texts that left.
    TestKeyring store;
    PendingTexts texts(&store, kOrigin);
    const QDateTime when(QDate(2026, 12, 1), QTime(8, 0));
    QList<PendingText> list{textAt(1, when), textAt(2, when.addSecs(1)), textAt(3, when.addSecs(2))};
    await(texts.save(7, list));
    // The edits come before removeFirst because it shifts the indexes: texts 2 and 3 are changed,
    // text 1 leaves.
    list[1].pts = 90;
    list[1].mayHaveArrived = false;
    list[2].text = QStringLiteral("đã sửa");
    list.removeFirst();
    await(texts.save(7, list));
    EXPECT_EQ(await(texts.load(7)), list);
    // The stored string has to equal a fresh encoding of the whole list, so nothing of the earlier
    // save may linger in a rewrite.
    EXPECT_EQ(store.value(kKey), PendingTexts::_encode(list));
    list.prepend(textAt(1, when));
    await(texts.save(7, list));
    EXPECT_EQ(await(texts.load(7)), list);
}

} // namespace doz::test
