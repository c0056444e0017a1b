/*
 * Applies batches of operations straight to the worker, without the host around it, and reads the
 * outcome back from the tables. Besides the tables the worker keeps records in memory: touches of
 * messages and files that are gone, each with the seq of its operation. A batch's low water prunes
 * these records, so tests that inspect them pass 0 to keep them. Operations run in order, marks
 * are stored after them, and a failure undoes the whole batch, records included.
 */
#include "store_test_support.h"

#include <QJsonDocument>

namespace doz::store::test {
namespace {

// Decodes a stored message; a missing row gives an empty object, so a lookup in it finds no
// fields.
QJsonObject body(Db &db, qint64 chat, qint64 id)
{
    Query q(db, "SELECT body FROM msg WHERE chat = ? AND id = ?", chat, id);
    return q.next() ? decodeObject(q.bytes(0)) : QJsonObject();
}

using Ops = StoreTest;

// The epoch is checked before anything is written, and a mismatch is no error. The same batch
// lands once the worker has moved to epoch 1.
TEST_F(Ops, BatchOfAnotherEpochChangesNothing)
{
    const QString before = dumpStore(*db);
    StoreBatch b;
    b.epoch = 1;
    b.ops = {ChatRowOp{1, 5, QString(), std::nullopt, 10}};
    b.marks[QString()] = StoreMark{"e", 3};
    worker->apply(b);
    EXPECT_EQ(dumpStore(*db), before);
    worker->setEpoch(1);
    worker->apply(b);
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM chats"), 1);
}

TEST_F(Ops, OpForChatUnderAnotherHomeIsSkippedAndLogged)
{
    chat(5, "https://b.example");
    LogCapture log;
    apply({PutOp{++seq, 5, {}, msg(1)}, ChatRowOp{++seq, 6, QString(), std::nullopt, 4}, PutOp{++seq, 6, {}, msg(1)}});
    // The exact match also shows that the line names the operation and nothing else, neither chat
    // nor home.
    EXPECT_EQ(log.lines(), QStringList{"zazazid: store home: PutOp"});
    EXPECT_EQ(ids(*db, 5), "");
    EXPECT_EQ(ids(*db, 6), "1");
}

TEST_F(Ops, PutKeepsTheNewerEditAndSkipsIdenticalCopies)
{
    chat(5);
    apply({PutOp{++seq, 5, {}, msg(1, "mới", {{"edit_date", 20}})}});
    apply({PutOp{++seq, 5, {}, msg(1, "cũ", {{"edit_date", 10}})}});
    EXPECT_EQ(body(*db, 5, 1)["text"], "mới");
    const qint64 ftsRow = scalar(*db, "SELECT rowid FROM msg_fts");
    // A planted marker shows whether the index row is rewritten: it survives a put of an identical
    // message, which therefore has to be recognised before the index is touched.
    db->exec("UPDATE msg_fts SET t = 'marker'");
    apply({PutOp{++seq, 5, {}, msg(1, "mới", {{"edit_date", 20}})}});
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM msg_fts WHERE t = 'marker' AND rowid = ?", ftsRow), 1);
    // With equal edit dates a different body still wins; just an older date is refused.
    apply({PutOp{++seq, 5, {}, msg(1, "đổi", {{"edit_date", 20}})}});
    EXPECT_EQ(body(*db, 5, 1)["text"], "đổi");
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM msg_fts WHERE msg_fts MATCH 'doi'"), 1);
    EXPECT_EQ(invariantProblems(*db), "");
}

TEST_F(Ops, FullTextFoldsAndAddsTheFileName)
{
    chat(5);
    apply({PutOp{++seq, 5, {}, msg(1, "Đường đi", {{"file", QJsonObject{{"id", "f1"}, {"name", "bản đồ.pdf"}}}})}});
    Query q(*db, "SELECT t FROM msg_fts");
    ASSERT_TRUE(q.next());
    // The letter đ has no decomposition into d and an accent, so it is replaced before indexing.
    // Other accents stay in the stored text and are ignored when matching, which is why ban finds
    // bản.
    EXPECT_EQ(q.text(0), QStringLiteral("Dường di bản dồ.pdf"));
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM msg_fts WHERE msg_fts MATCH 'ban AND duong'"), 1);
}

TEST_F(Ops, EditRefreshesQuotesExceptIdOnlyDeletedAndHidden)
{
    chat(5);
    // Three emoji of two UTF-16 units each follow 198 letters. The quote is cut at 200 code
    // points, which keeps two emoji; counting units would keep one.
    const QString longText = QString(198, QLatin1Char('a')) + QStringLiteral("😀😀😀");
    apply({PutOp{++seq, 5, {}, msg(1, "gốc")},
           PutOp{++seq, 5, {}, msg(2, "q", {{"reply", QJsonObject{{"id", 1}, {"text", "gốc"}}}})},
           PutOp{++seq, 5, {}, msg(3, "r", {{"reply_to", 1}})},
           PutOp{++seq, 5, {}, msg(4, "d", {{"reply", QJsonObject{{"id", 1}, {"deleted", true}}}})},
           PutOp{++seq, 5, {}, msg(5, "h", {{"reply", QJsonObject{{"id", 1}, {"hidden", true}}}})}});
    apply({PutOp{++seq, 5, {}, msg(1, longText, {{"edit_date", 9}})}});
    EXPECT_EQ(body(*db, 5, 2)["reply"].toObject()["text"], QString(198, QLatin1Char('a')) + QStringLiteral("😀😀"));
    // A message that merely names the id it answers does not gain a quote through an edit.
    EXPECT_FALSE(body(*db, 5, 3).contains("reply"));
    EXPECT_FALSE(body(*db, 5, 4)["reply"].toObject().contains("text"));
    EXPECT_FALSE(body(*db, 5, 5)["reply"].toObject().contains("text"));
    EXPECT_EQ(invariantProblems(*db), "");
}

TEST_F(Ops, PutCoversItsIdUnlessASegmentHoldsIt)
{
    chat(5);
    apply({PutOp{++seq, 5, {}, msg(9)}});
    EXPECT_EQ(segs(*db, 5), "[9,9]");
    // Id 8 touches the range of 9, so the two become one segment.
    apply({PutOp{++seq, 5, {}, msg(8)}});
    EXPECT_EQ(segs(*db, 5), "[8,9]");
    db->exec("INSERT INTO seg VALUES (5, 0, 20, 9007199254740991)");
    // Id 30 lies inside the open segment, so no range is added.
    apply({PutOp{++seq, 5, {}, msg(30)}});
    EXPECT_EQ(segs(*db, 5), "[8,9] [20,OPEN]");
}

TEST_F(Ops, DeleteRemovesRowAndMarksQuotesDeleted)
{
    chat(5);
    apply({PutOp{++seq, 5, {}, msg(1)},
           PutOp{++seq, 5, {}, msg(2, "x", {{"reply", QJsonObject{{"id", 1}, {"text", "t"}}}})},
           PutOp{++seq, 5, {}, msg(3, "y", {{"reply_to", 1}})}});
    apply({DeleteOp{++seq, 5, 1, {}}}, 0);
    EXPECT_EQ(ids(*db, 5), "2 3");
    EXPECT_EQ(body(*db, 5, 2)["reply"].toObject(), (QJsonObject{{"id", 1}, {"deleted", true}}));
    // Unlike an edit, a deletion adds a quote even to a message that had just reply_to.
    EXPECT_EQ(body(*db, 5, 3)["reply"].toObject(), (QJsonObject{{"id", 1}, {"deleted", true}}));
    // The range still covers id 1: the store knows that nothing is there, so it need not be
    // fetched again.
    EXPECT_EQ(segs(*db, 5), "[1,3]");
    EXPECT_EQ(worker->touches().at({5, 0, 1}).kind, TouchKind::gone);
    EXPECT_EQ(invariantProblems(*db), "");
}

TEST_F(Ops, PatchesRecordRowOrBlindTouches)
{
    chat(5);
    apply({PutOp{++seq, 5, {}, msg(1, "v", {{"file", QJsonObject{{"id", "f"}, {"voice", QJsonObject{}}}}})},
           PutOp{++seq, 5, {}, msg(2)}},
          0);
    // A patch that finds its message leaves a row touch, and one that finds nothing to change
    // leaves a blind one. Message 2 gets both, first the reaction and then the voice mark it
    // cannot take, and the later touch replaces the earlier.
    apply({ReactionOp{++seq, 5, 1, {}, QStringLiteral("❤️")}, ReactionOp{++seq, 5, 2, {}, std::nullopt},
           ReactionOp{++seq, 5, 9, {}, QStringLiteral("x")}, VoiceListenedOp{++seq, 5, 1, {}},
           VoiceListenedOp{++seq, 5, 2, {}}},
          0);
    EXPECT_EQ(body(*db, 5, 1)["reaction"], "❤️");
    // Taking a reaction away stores an explicit null instead of removing the key.
    EXPECT_TRUE(body(*db, 5, 2).contains("reaction"));
    EXPECT_TRUE(body(*db, 5, 2)["reaction"].isNull());
    EXPECT_EQ(body(*db, 5, 1)["file"].toObject()["voice"].toObject()["listened"], true);
    EXPECT_EQ(worker->touches().at({5, 0, 9}).kind, TouchKind::blind);
    EXPECT_EQ(worker->touches().at({5, 0, 1}).kind, TouchKind::row);
    EXPECT_EQ(worker->touches().at({5, 0, 2}).kind, TouchKind::blind); // not a voice message
    EXPECT_EQ(invariantProblems(*db), "");
}

TEST_F(Ops, FilesGoneRunsInSlicesAndRecordsEveryFile)
{
    chat(5);
    std::vector<StoreOp> puts;
    // The three files sit at the start, middle and end of the list of 1200, so work that ended
    // after an early slice would miss one.
    const int inSlice[] = {1, 600, 1200};
    for (int i = 1; i <= 3; ++i)
        puts.push_back(PutOp{++seq,
                             5,
                             {},
                             msg(i, "", {{"file", QJsonObject{{"id", QStringLiteral("f%1").arg(inSlice[i - 1])}}}})});
    apply(puts, 0);
    QList<QString> files;
    for (int i = 1; i <= 1200; ++i)
        files << QStringLiteral("f%1").arg(i);
    const qint64 s = ++seq;
    apply({FilesGoneOp{s, files}}, 0);
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(body(*db, 5, i)["file"].toObject()["gone"], true) << i;
    // Files without a stored message are recorded too, under the seq of the operation.
    EXPECT_EQ(worker->goneFiles().size(), 1200u);
    EXPECT_EQ(worker->goneFiles().at("f1200"), s);
    EXPECT_EQ(worker->touches().at({5, 0, 3}).seq, s);
}

// Group chats have negative ids. Person 42 wrote in both chats, but just the message in -6 goes;
// the private chat keeps its copy.
TEST_F(Ops, BlockDeletesOnlyGroupMessagesOfThePeople)
{
    chat(5);
    chat(-6);
    const QJsonObject from{{"from", QJsonObject{{"id", 42}}}};
    apply({PutOp{++seq, 5, {}, msg(1, "", from)}, PutOp{++seq, -6, {}, msg(1, "", from)},
           PutOp{++seq, -6, {}, msg(2, "", {{"from", QJsonObject{{"id", 43}}}})}});
    apply({BlockOp{++seq, {42}}}, 0);
    EXPECT_EQ(ids(*db, 5), "1");
    EXPECT_EQ(ids(*db, -6), "2");
    EXPECT_EQ(worker->touches().at({-6, 0, 1}).kind, TouchKind::gone);
    EXPECT_EQ(invariantProblems(*db), "");
}

TEST_F(Ops, SecureWipeRestoresThePreviousSecureDeleteSetting)
{
    chat(5);
    apply({PutOp{++seq, 5, {}, msg(1)}});
    for (const char *setting : {"0", "1"}) {
        db->exec((std::string("PRAGMA secure_delete = ") + setting).c_str());
        apply({WipeChatOp{++seq, 5, true}});
        EXPECT_EQ(QString::number(scalar(*db, "PRAGMA secure_delete")), QLatin1String(setting));
    }
    EXPECT_EQ(ids(*db, 5), "");
    // The wipe keeps the chat's row and resets its counters.
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM chats WHERE chat = 5 AND n = 0 AND bytes = 0"), 1);
}

TEST_F(Ops, ChatRowsDropsRehomesAndHomes)
{
    apply({ChatRowOp{++seq, 5, std::nullopt, QJsonObject{{"a", 1}}, 10}});
    // Without a home, a row for an unknown chat is dropped instead of being placed under a guessed
    // one.
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM chats"), 0);
    apply({ChatRowOp{++seq, 5, QString(), QJsonObject{{"a", 1}}, 10}, UsedAtOp{++seq, 6, 99}});
    // A new chat that was not used yet takes its sort date as the time of use.
    EXPECT_EQ(scalar(*db, "SELECT used_at FROM chats WHERE chat = 5"), 10);
    apply({UsedAtOp{++seq, 5, 50}, ChatRowOp{++seq, 5, "https://b.example", std::nullopt, 20}});
    // A row operation updates the date but does not move the chat: the home and time of use stay,
    // and a missing summary keeps the old one. Moving takes a RehomeOp.
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM chats WHERE chat = 5 AND home = 0 AND used_at = 50 AND "
                          "sort_date = 20 AND summary = '{\"a\":1}'"),
              1);
    // The put after the move names the old home and is skipped.
    apply({PutOp{++seq, 5, {}, msg(1)}, RehomeOp{++seq, 5, "https://c.example"}, PutOp{++seq, 5, {}, msg(2)}});
    EXPECT_EQ(ids(*db, 5), "");
    EXPECT_EQ(scalar(*db, "SELECT h.url = 'https://c.example' FROM chats c JOIN homes h USING (home) WHERE chat = 5"),
              1);
    apply({HomesOp{++seq, {{5, "https://c.example"}, {-3, ""}}}, DropChatOp{++seq, 5}});
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM chats"), 0);
    const StoreBoot boot = worker->boot();
    // The map of homes stands apart from the chat rows, so 5 is still listed after its row was
    // dropped.
    EXPECT_EQ(boot.homes, (std::map<qint64, QString>{{-3, ""}, {5, "https://c.example"}}));
}

TEST_F(Ops, DropHomeKeepsChatRowsAndStoresTheNewMarkAfterwards)
{
    const QString b = "https://b.example";
    chat(5, b);
    chat(6);
    apply({PutOp{++seq, 5, b, msg(1)}, PutOp{++seq, 6, {}, msg(1)}}, std::nullopt, {{b, {"e1", 5}}});
    // Marks are written after the operations. Otherwise dropping the home would take the new mark
    // along with the old one.
    apply({DropHomeOp{++seq, b}}, std::nullopt, {{b, {"e2", 1}}});
    EXPECT_EQ(ids(*db, 5), "");
    EXPECT_EQ(segs(*db, 5, 1), "");
    EXPECT_EQ(ids(*db, 6), "1");
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM chats"), 2);
    EXPECT_EQ(worker->boot().marks, (std::map<QString, StoreMark>{{b, {"e2", 1}}}));
    apply({DropHomeOp{++seq, "https://unknown.example"}, ClampHomeOp{++seq, "https://unknown.example"}});
    // An operation on an unknown home must not create a row for it; the two are the own home and
    // b.
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM homes"), 2);
}

TEST_F(Ops, TooLongClampsCutsStaleIdsAndRecordsBlindTouches)
{
    chat(5);
    PageOp p{++seq, 5, seq, {}, PageKind::newest};
    for (int i = 1; i <= 10; ++i)
        p.messages << msg(i, "", i == 8 ? QJsonObject{{"reply_to", 7}} : QJsonObject{});
    p.live = true;
    apply({p});
    ASSERT_EQ(segs(*db, 5), "[0,OPEN]");
    apply({TooLongOp{++seq, 5, {}, {7}}}, 0);
    // The open end is first pulled back to 10, the newest stored id. Then 7 is cut as stale and 8
    // because it answers 7, leaving 0 to 6 and 9 to 10.
    EXPECT_EQ(segs(*db, 5), "[0,6] [9,10]");
    EXPECT_EQ(worker->touches().at({5, 0, 7}).kind, TouchKind::blind);
    EXPECT_EQ(worker->touches().at({5, 0, 8}).kind, TouchKind::blind);
    EXPECT_EQ(scalar(*db, "SELECT head_live FROM chats WHERE chat = 5"), 0);
}

TEST_F(Ops, RecordsArePrunedByLowWater)
{
    chat(5);
    apply({TouchOp{10, 5, 1, "https://b.example", TouchKind::row}, FilesGoneOp{11, {"f"}},
           TouchOp{12, 5, 2, {}, TouchKind::gone}},
          11);
    // Low water 11 drops the touch with seq 10 and keeps the records at 11 and 12.
    EXPECT_EQ(worker->touches().size(), 1u);
    EXPECT_EQ(worker->goneFiles().size(), 1u);
    // The home row made for the pruned touch remains.
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM homes WHERE url = 'https://b.example'"), 1);
    apply({});
    EXPECT_TRUE(worker->touches().empty());
    EXPECT_TRUE(worker->goneFiles().empty());
}

// A fault in the middle of the third operation: the batch leaves every table and both records as
// they were, and applying it again matches a clean apply.
TEST_F(Ops, FaultInThirdOpLeavesEverythingAsBefore)
{
    // Gives a worker the same starting state in both stores, including one touch and one gone
    // file, so that a rollback has records to restore as well as rows.
    const auto prior = [this](DeviceStoreWorker &w) {
        StoreBatch b;
        b.ops = {ChatRowOp{1, 5, QString(), std::nullopt, 10}, PutOp{2, 5, {}, msg(1)}, FilesGoneOp{3, {"old"}},
                 TouchOp{4, 5, 40, {}, TouchKind::blind}};
        b.lowWater = 1;
        w.apply(b);
        (void)this;
    };
    StoreBatch batch;
    PageOp page{12, 5, 5, {}, PageKind::newest};
    page.messages = {msg(2), msg(3, "", {{"file", QJsonObject{{"id", "old"}}}}), msg(4)};
    page.live = true;
    batch.ops = {PutOp{10, 5, {}, msg(1, "sửa", {{"edit_date", 3}})}, FilesGoneOp{11, {"new", "old"}}, page,
                 ReactionOp{13, 5, 2, {}, QStringLiteral("😮")}};
    batch.marks[QString()] = StoreMark{"ep", 9};
    batch.lowWater = 1;

    prior(*worker);
    const QString before = dumpStore(*db);
    const auto touches = worker->touches();
    const auto gone = worker->goneFiles();
    // Fails the insert of the page's second message, after the first went in.
    db->exec("CREATE TEMP TRIGGER fault BEFORE INSERT ON main.msg WHEN NEW.id = 3 "
             "BEGIN SELECT RAISE(ABORT, 'injected'); END");
    EXPECT_THROW(worker->apply(batch), SqliteException);
    EXPECT_EQ(dumpStore(*db), before);
    EXPECT_EQ(worker->touches(), touches);
    EXPECT_EQ(worker->goneFiles(), gone);
    // ABORT undoes just the failing statement and leaves the transaction open, so this shows that
    // the worker rolled it back itself.
    EXPECT_TRUE(db->autocommit());

    db->exec("DROP TRIGGER temp.fault");
    worker->apply(batch);

    QTemporaryDir cleanDir;
    auto clean = openStoreDatabase(cleanDir.filePath("7.db"), kOrigin, kUser);
    DeviceStoreWorker cleanWorker(clean);
    prior(cleanWorker);
    cleanWorker.apply(batch);
    // Leftovers of the failed try, in the tables or in the records, would show as a difference
    // from a store that never saw the fault.
    EXPECT_EQ(dumpStore(*db), dumpStore(*clean));
    EXPECT_EQ(worker->touches(), cleanWorker.touches());
    EXPECT_EQ(worker->goneFiles(), cleanWorker.goneFiles());
    EXPECT_EQ(invariantProblems(*db), "");
}

TEST_F(Ops, MalformedMessageFailsTheWholeBatch)
{
    chat(5);
    const QString before = dumpStore(*db);
    StoreBatch b;
    // The id is a string, not a number. The valid put before it is undone too; leaving out one bad
    // operation is the host's work.
    b.ops = {PutOp{1, 5, {}, msg(1)}, PutOp{2, 5, {}, QJsonObject{{"id", "7"}}}};
    EXPECT_THROW(worker->apply(b), StoreDataError);
    EXPECT_EQ(dumpStore(*db), before);
    EXPECT_TRUE(worker->touches().empty());
}

} // namespace
} // namespace doz::store::test
