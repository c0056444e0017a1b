// The storage operations against the stand-in: what goes on the wire, how refusals come back, and
// which client serves a file of another origin.
#include "endpoints/endpoint_test.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "l10n/l10n.h"
#include "state/origins_state.h"
#include "state/session_state.h"
#include "storage/storage_api.h"
#include "support/stand_in.h"
#include "support/stand_in_storage.h"
#include "support/state_harness.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace doz;
using namespace doz::test;

namespace {

class StorageApiTest : public ::testing::Test {
protected:
    StorageApiTest()
    {
        // A fixed present makes the ages exact: "a" is 100'000'000 s old, "b" 1'000 s and "c"
        // 50'000'000 s. The counts in the tests rest on these.
        storage.now = 1'700'000'000;
        storage.add({.id = "a", .chat = 200, .category = "photo", .name = "a.jpg", .size = 300, .date = 1'600'000'000});
        storage.add({.id = "b", .chat = 200, .category = "photo", .name = "b.jpg", .size = 100, .date = 1'699'999'000});
        storage.add({.id = "c", .chat = 300, .category = "file", .name = "c.pdf", .size = 200, .date = 1'650'000'000});
    }

    StorageApi client() { return parts.state->session().storageApi(); }

    // The server comes first, since both the storage answers and the state's origin are built from
    // it.
    StandIn server;
    StandInStorage storage{server};
    StateParts parts{server.origin()};
};

} // namespace

// The targets are compared as whole strings, so the order of the query parameters is part of what
// is checked.
TEST_F(StorageApiTest, FilePagesAskInTheServersOrderAndFollowTheCursor)
{
    const StorageApi api = client();
    // Files older than 600 s are those before 1'699'999'400, which both photos are. Sorted by
    // size, "a" with 300 bytes comes before "b" with 100.
    auto first = finish(api.files(QStringLiteral("photo"), 200, 600, QStringLiteral("size")));
    ASSERT_TRUE(first.value) << "the page failed";
    EXPECT_EQ(server.last().target, "/api/v1/storage/files?category=photo&chat=200&older_than=600&sort=size&limit=60");
    ASSERT_EQ(first.value->items.size(), 2);
    EXPECT_EQ(first.value->items[0].fileId, "a");
    EXPECT_FALSE(first.value->next.has_value());

    auto all = finish(api.files(std::nullopt, std::nullopt, 0, QStringLiteral("new"), QStringLiteral("60")));
    ASSERT_TRUE(all.value);
    // An unset category or chat is left out of the query, while older_than is sent even when it is
    // 0. The cursor is handed back as the text it came as, and the page limit of 60 is added by
    // the client.
    EXPECT_EQ(server.last().target, "/api/v1/storage/files?older_than=0&sort=new&cursor=60&limit=60");

    auto summary = finish(api.summary());
    ASSERT_TRUE(summary.value);
    EXPECT_EQ(server.last().target, "/api/v1/storage?older_than=0");
    // 300 + 100 + 200 = 600, in the two categories photo and file.
    EXPECT_EQ(summary.value->used, 600);
    EXPECT_EQ(summary.value->categories.size(), 2);
}

// The steps build on each other: each delete changes what the next one finds, so their order
// matters for the counts.
TEST_F(StorageApiTest, DeletesSendOneSelectionAndARefusedCountIsItsOwnError)
{
    const StorageApi api = client();
    // An id the server does not have is no failure. "zz" comes back as missed while "a" is deleted
    // and its 300 bytes are freed.
    auto byIds = finish(api.deleteFiles({.fileIds = QStringList{"a", "zz"}}));
    ASSERT_TRUE(byIds.value);
    EXPECT_EQ(server.last().json().toObject(), (QJsonObject{{"file_ids", QJsonArray{"a", "zz"}}}));
    EXPECT_EQ(byIds.value->deleted, 1);
    EXPECT_EQ(byIds.value->freed, 300);
    EXPECT_EQ(byIds.value->missed, QJsonArray{"zz"});

    const StorageFilter photos{QStringLiteral("photo"), std::nullopt, 0};
    // With "a" gone, one photo is left, not 5. The server refuses the mismatch, and the client
    // turns that refusal into its own error type, so a caller can tell it from other failures.
    auto refused = finish(api.deleteFiles({.filter = photos, .expectCount = 5}));
    EXPECT_TRUE(refused.errorAs<StorageCountChanged>());
    EXPECT_EQ(server.last().json().toObject(),
              (QJsonObject{{"filter", QJsonObject{{"category", "photo"}, {"older_than", 0}}}, {"expect_count", 5}}));
    EXPECT_EQ(storage.files.size(), 2); // nothing went

    // Chat 300 holds only "c", which is older than 60 s, so the expected count of 1 is right and
    // the delete goes through.
    auto filtered = finish(api.deleteFiles({.filter = StorageFilter{std::nullopt, 300, 60}, .expectCount = 1}));
    ASSERT_TRUE(filtered.value);
    EXPECT_EQ(server.last().json().toObject(),
              (QJsonObject{{"filter", QJsonObject{{"chat", 300}, {"older_than", 60}}}, {"expect_count", 1}}));
    EXPECT_EQ(filtered.value->deleted, 1);

    auto unchecked = finish(api.deleteFiles({.filter = StorageFilter{}}));
    ASSERT_TRUE(unchecked.value);
    // A missing key would read as undefined, for which isNull() is false. So this shows that the
    // key is sent with an explicit null when no count is expected.
    EXPECT_TRUE(server.last().json().toObject().value("expect_count").isNull());

    // Other refusals pass through as they are.
    server.replace("POST", "/api/v1/storage/delete").json(500, QJsonObject{{"error", "hỏng"}});
    auto failed = finish(api.deleteFiles({.fileIds = QStringList{"b"}}));
    ASSERT_TRUE(failed.errorAs<ApiException>());
    EXPECT_EQ(failed.errorAs<ApiException>()->status, 500);
}

// A request must hold either ids or a filter. The check runs before anything is sent, and its
// error arrives through the task like any other failure, not as a throw from the call itself.
TEST_F(StorageApiTest, BothSelectionsOrNeitherSendNothing)
{
    const StorageApi api = client();
    const int before = int(server.requests().size());
    for (const StorageDeleteRequest &request :
         {StorageDeleteRequest{}, StorageDeleteRequest{.filter = StorageFilter{}, .fileIds = QStringList{"a"}}}) {
        auto run = finish(api.deleteFiles(request));
        const auto error = run.errorAs<std::invalid_argument>();
        ASSERT_TRUE(error);
        EXPECT_STREQ(error->what(), "one selection required");
    }
    // Gives a request sent by mistake one turn of the loop to show up before the count is
    // compared.
    spinOnce();
    EXPECT_EQ(server.requests().size(), before);
    EXPECT_EQ(storage.files.size(), 3);
}

// Each answer has status 200, so the failure comes from reading the body: a number given as text,
// a file with only its id, a result without the freed bytes.
TEST_F(StorageApiTest, MalformedAnswersFailTheCall)
{
    const StorageApi api = client();
    server.replace("GET", "/api/v1/storage").json(200, QJsonObject{{"used", "1"}});
    EXPECT_TRUE(finish(api.summary()).errorAs<TypeError>());
    server.replace("GET", "/api/v1/storage/files")
        .json(200, QJsonObject{{"items", QJsonArray{QJsonObject{{"file_id", "f"}}}}, {"next", QJsonValue::Null}});
    EXPECT_TRUE(finish(api.files(std::nullopt, std::nullopt, 0, QStringLiteral("old"))).errorAs<TypeError>());
    server.replace("POST", "/api/v1/storage/delete").json(200, QJsonObject{{"deleted", 1}});
    EXPECT_TRUE(finish(api.deleteFiles({.fileIds = QStringList{"a"}})).errorAs<TypeError>());
}

// An empty home and the server's own origin both mean the session's client. Another origin gets a
// client of its own, but only if it is among the known ones.
TEST_F(StorageApiTest, FilesOfOtherOriginsGoThroughTheirOwnClients)
{
    // The refusal's message is compared in Vietnamese further down, so the language has to be set
    // first.
    setAppLanguage("vi");
    const StorageApi api = client();
    EXPECT_EQ(&api.apiForHome(""), parts.api.get());
    EXPECT_EQ(&api.apiForHome(server.origin()), parts.api.get());

    const QString node = QStringLiteral("http://127.0.0.1:7");
    // Nothing has to listen at this origin: the client is made and compared but sends no request.
    parts.state->origins().setKnownOrigins({node});
    Api &first = api.apiForHome(node);
    EXPECT_EQ(first.origin, QUrl(node));
    EXPECT_EQ(&api.apiForHome(node), &first); // made once

    try {
        api.apiForHome(QStringLiteral("http://unknown.example"));
        ADD_FAILURE() << "an unknown origin was served";
    } catch (const ApiException &e) {
        // This 404 is made on the device and not read from an answer, which is why code, home and
        // body are all empty.
        EXPECT_EQ(e.status, 404);
        EXPECT_EQ(e.message, "Không kết nối được máy chủ.");
        EXPECT_TRUE(e.code.isEmpty());
        EXPECT_TRUE(e.home.isEmpty());
        EXPECT_TRUE(e.body.isEmpty());
        EXPECT_FALSE(e.rejectedBeforeWrite);
        EXPECT_FALSE(e.timedOut);
    }
}

// Status 0 marks a failure with no HTTP answer behind it, in the same exception type as a server's
// refusal.
TEST(StorageApiOffline, NoConnectionFailsWithStatusZero)
{
    StateParts parts; // a closed local origin
    const StorageApi api = parts.state->session().storageApi();
    auto run = finish(api.summary());
    ASSERT_TRUE(run.errorAs<ApiException>());
    EXPECT_EQ(run.errorAs<ApiException>()->status, 0);
}
