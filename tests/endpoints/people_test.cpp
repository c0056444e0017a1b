// People, groups, folders and bots: lookups, contacts, folder conflicts and reply records.
#include "endpoint_test.h"

#include "engine/clock.h"
#include "state/blocks_state.h"

#include <gtest/gtest.h>

using namespace doz;
using namespace doz::test;

// Checks how people, contacts, folders, usage and group previews are read, partly through Api
// calls against a StandIn server and partly by handing JSON straight to the fromJson readers. The
// recurring question is which flaws are skipped, which fall back to a default and which raise an
// error. Folder tests also cover the way from a 409 answer, through the ApiException it raises, to
// a FolderSnapshot. The usage test runs on a ManualClock, because its times depend on the moment
// of parsing.
TEST(EndpointPeople, PersonLookupCleansTheNameAndRefusesAnUnusableAnswer)
{
    StandIn server;
    auto api = apiFor(server);
    server.on("GET", "/api/v1/people/by-name/an")
        .json(200, QJsonObject{{"person", QJsonObject{{"id", 42}, {"username", "an"}}}})
        .json(200, QJsonObject{{"person", QJsonObject{{"id", 0}}}})
        .json(200, QJsonObject{});
    // Blanks around the name and the leading @ are removed before the path is built, so " @an "
    // asks for an.
    EXPECT_EQ(finish(api->person(" @an ")).value->id, 42);
    EXPECT_EQ(server.last().target, "/api/v1/people/by-name/an");
    // The two replies left in the queue have status 200 but hold no usable person: one has the id
    // 0, the other no person at all. Both become a 404 raised on the client's side, which is why
    // code and body are empty.
    for (int i = 0; i < 2; ++i) {
        auto error = finish(api->person("an")).errorAs<ApiException>();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->status, 404);
        EXPECT_EQ(error->message, "Không tìm thấy người này.");
        EXPECT_EQ(error->code, "");
        EXPECT_TRUE(error->body.isEmpty());
    }
}

TEST(EndpointPeople, ContactAliasFillsInButNeverReplaces)
{
    StandIn server;
    auto api = apiFor(server);
    addRoutes(server,
              {{"GET", "/api/v1/contacts", 200,
                QJsonObject{{"contacts", QJsonArray{QJsonObject{{"alias", "Bé"}, {"person", QJsonObject{{"id", 5}}}},
                                                    QJsonObject{{"alias", "Bé"},
                                                                {"person", QJsonObject{{"id", 6}, {"alias", "Cô"}}}},
                                                    QJsonObject{{"alias", "lẻ"}}, "not an object"}}}}});
    const QList<PersonInfo> people = *finish(api->contacts()).value;
    // Four entries give two people: the one without a person and the plain text are skipped.
    ASSERT_EQ(people.size(), 2);
    // This person has no alias, so the one beside it is taken over; the next person brings "Cô"
    // along and keeps it over the outer "Bé".
    EXPECT_EQ(people[0].alias, "Bé");
    EXPECT_EQ(people[1].alias, "Cô");

    server.clearRoutes();
    addRoutes(server, {{"GET", "/api/v1/contacts", 200, QJsonObject{{"contacts", QJsonObject{}}}},
                       {"GET", "/api/v1/blocks", 200, QJsonObject{{"blocks", QJsonObject{}}}}});
    // The two lists differ on a wrong type: an object in place of the array reads as no contacts,
    // but for blocks it is a TypeError.
    EXPECT_TRUE(finish(api->contacts()).value->isEmpty());
    EXPECT_TRUE(finish(api->blocks()).errorAs<TypeError>());
}

TEST(EndpointPeople, StaleFolderWriteCarriesTheCurrentSnapshot)
{
    StandIn server;
    auto api = apiFor(server);
    const QJsonObject current{{"error", "Thư mục đã đổi."},
                              {"code", "folders_changed"},
                              {"version", 9},
                              {"folders", QJsonArray{QJsonObject{{"id", 3}, {"chats", QJsonArray{5, 5, 6}}}}}};
    addRoutes(server, {{"DELETE", "/api/v1/folders/3", 409, current},
                       {"PUT", "/api/v1/folders/order", 409, QJsonObject{{"code", "other"}}}});
    auto error = finish(api->deleteFolder(7, 3)).errorAs<ApiException>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status, 409);
    // The snapshot is read from the error itself, so a caller gets the current folders without a
    // second request. The repeated chat 5 in it is kept once.
    const auto snapshot = FolderSnapshot::fromConflict(*error);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->version, 9);
    ASSERT_EQ(snapshot->folders.size(), 1);
    EXPECT_EQ(snapshot->folders[0].chats(), (QList<qint64>{5, 6}));

    auto other = finish(api->orderFolders(7, {3})).errorAs<ApiException>();
    ASSERT_TRUE(other);
    // Status 409 alone is not enough: with the code "other" and no folders there is no snapshot.
    EXPECT_FALSE(FolderSnapshot::fromConflict(*other));
}

TEST(EndpointPeople, AFolderKeepsItsChatsInTheServersOrderEachOnce)
{
    const ChatFolder f = ChatFolder::fromJson(QJsonObject{{"id", 4}, {"chats", QJsonArray{9, 2, 5, 2, 9}}});
    // The first occurrence decides the place: 9, 2, 5, 2, 9 becomes 9, 2, 5, and nothing is
    // sorted.
    EXPECT_EQ(f.chats(), (QList<qint64>{9, 2, 5}));
    EXPECT_EQ(f.size(), 3);
    EXPECT_TRUE(f.contains(5));
    EXPECT_FALSE(f.contains(4));
    // A missing chat list is an empty folder, while a single entry of the wrong type rejects the
    // folder.
    EXPECT_TRUE(ChatFolder::fromJson(QJsonObject{{"id", 4}}).chats().isEmpty());
    EXPECT_THROW(ChatFolder::fromJson(QJsonObject{{"id", 4}, {"chats", QJsonArray{1, "2"}}}), TypeError);
}

TEST(EndpointPeople, FolderOrderPutsListedFoldersFirst)
{
    FolderSnapshot s{4, {{1, "a", "", {}}, {2, "b", "", {}}, {3, "c", "", {}}}};
    // The listed ids come first in the order given. The unknown 9 is ignored, and folder 2, which
    // is not listed, is kept and moves to the end, giving 3, 1, 2. The version stays at 4.
    const FolderSnapshot r = s.reordered({3, 9, 1});
    EXPECT_EQ(r.version, 4);
    QList<qint64> ids;
    for (const ChatFolder &f : r.folders)
        ids.append(f.id);
    EXPECT_EQ(ids, (QList<qint64>{3, 1, 2}));
    EXPECT_EQ(s.byId(2)->title, "b");
    EXPECT_FALSE(s.byId(9));
}

TEST(EndpointPeople, UsageReportWithoutServerTimeFollowsTheDeviceClock)
{
    ManualClock clock(1'700'000'000'250);
    ScopedClock scoped(clock);
    const UsageReport local = UsageReport::fromJson({{"usage", QJsonObject{{"provider", "x"}, {"updated_at", "1"}}}});
    // An updated_at sent as text costs only the usage part; the report itself is still built.
    EXPECT_FALSE(local.usage);
    // Without a now field the device clock stands in, cut to whole seconds: the 250 ms are gone.
    EXPECT_EQ(local.serverTime.toMSecsSinceEpoch(), 1'700'000'000'000);
    clock.advance(2'000);
    EXPECT_EQ(local.now().toMSecsSinceEpoch(), 1'700'000'002'000);

    const UsageReport server = UsageReport::fromJson(
        {{"now", 1'600'000'000}, {"usage", QJsonObject{{"provider", "x"}, {"updated_at", 1}}}});
    EXPECT_TRUE(server.usage);
    clock.advance(1'000);
    // The time passed since parsing is added to the server's own time, so 1'600'000'000 s plus one
    // second is expected although the device clock is far ahead.
    EXPECT_EQ(server.now().toMSecsSinceEpoch(), 1'600'000'001'000);
}

TEST(EndpointPeople, GroupPreviewReadsItsFields)
{
    const GroupPreview g = GroupPreview::fromJson({{"id", 5}, {"title", "Nhóm"}, {"bots", QJsonArray{"robot"}}});
    EXPECT_EQ(g.id, 5);
    EXPECT_EQ(g.bots, QStringList{"robot"});
    EXPECT_EQ(g.myRole, "");
    EXPECT_THROW(GroupPreview::fromJson({{"id", 5}, {"bots", QJsonArray{1}}}), TypeError);
    EXPECT_THROW(GroupPreview::fromJson({{"title", "x"}}), TypeError);
}
