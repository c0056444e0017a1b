// The preset catalogue: the built-in one, its JSON forms, and the shared book that restores the
// stored copy and refreshes it from the server with an entity tag.
#include "avatar_fixture.h"

#include "api/api.h"
#include "keyring/private_file.h"
#include "models/json_read.h"
#include "session/session_fixture.h"
#include "support/test_keyring.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QFile>
#include <QTemporaryDir>
#include <QSignalSpy>

using namespace doz;
using namespace doz::test;

namespace {

const QString kKey = QString::fromLatin1(kAvatarCatalogKey);

// The Vietnamese name is a raw JSON value so that a test can put a number there and make the
// preset malformed.
QJsonObject preset(const QString &id, const QJsonValue &vi = "Tên")
{
    return {{"id", id}, {"vi", vi}, {"en", "Name"}, {"group", "animals"}, {"set", "general"}};
}

// The smallest catalogue that is accepted: one preset, the set it belongs to, and an explicit null
// season. The version is a number here, although it is held as text once read.
QJsonObject smallCatalogue(const QString &presetId = "only")
{
    return {{"version", 7},
            {"presets", QJsonArray{preset(presetId)}},
            {"sets", QJsonArray{QJsonObject{{"id", "general"}, {"vi", "Mẫu"}, {"en", "Pictures"}, {"for", "all"}}}},
            {"season", QJsonValue::Null}};
}

// Builds the text of a saved copy: the server's fields plus the tag and the time of fetching. The
// time is a raw JSON value so that a test can store it with the wrong type.
QString stored(QJsonObject catalogue, const QString &etag, const QJsonValue &fetchedAt)
{
    catalogue.insert("etag", etag);
    catalogue.insert("fetched_at", fetchedAt);
    return QString::fromUtf8(QJsonDocument(catalogue).toJson(QJsonDocument::Compact));
}

// Turns the outcome of parsing into text, so a refusal can be compared by its reason and a success
// reads "accepted".
QString reasonOf(const QJsonObject &object)
{
    try {
        AvatarCatalog::fromJson(object, {}, std::nullopt);
    } catch (const TypeError &e) {
        return e.reason();
    }
    return "accepted";
}

class CatalogTest : public AvatarTest {
protected:
    // The book is one shared instance. A new one has not yet read its store, so a test can plant a
    // saved copy first and see it restored by the first refresh.
    CatalogTest() { AvatarCatalogBook::_resetInstance(); }
    ~CatalogTest() override { AvatarCatalogBook::_resetInstance(); }

    AvatarCatalogBook &book() { return AvatarCatalogBook::instance(); }
    void refresh(bool onlyIfStale) { await(book().refresh(api.get(), &keyring, onlyIfStale)); }
    std::unique_ptr<Started<bool>> startRefresh(bool onlyIfStale)
    {
        // Gives the refresh a value to finish with, as Started<bool> holds one. The task is passed
        // as a parameter and not captured: parameters live in the coroutine's own frame, while
        // captures would die with this lambda when the function returns.
        auto run = [](QCoro::Task<> refresh) -> QCoro::Task<bool> {
            co_await std::move(refresh);
            co_return true;
        };
        return start(run(book().refresh(api.get(), &keyring, onlyIfStale)));
    }
    // Here the catalogue is kept in the given store, and the keychain is passed only as the old
    // place a copy may still be in.
    void refreshInto(LocalStore *store) { await(book().refresh(api.get(), store, false, &keyring)); }
    int catalogueRequests() const { return int(server.requests("GET", "/api/v1/avatars/presets").size()); }

    TestKeyring keyring;
    std::unique_ptr<Api> api = std::make_unique<Api>(QUrl(server.origin()));
};

} // namespace

TEST(AvatarCatalogue, TheBuiltInCatalogue)
{
    const AvatarCatalog &c = AvatarCatalog::builtIn();
    ASSERT_EQ(c.presets.size(), 160);
    EXPECT_EQ(c.presets.first(), (AvatarPreset{"fox", "Cáo", "Fox", "animals", "general"}));
    EXPECT_EQ(c.presets.last(), (AvatarPreset{"vn-robot", "Rô-bốt cầm cờ", "Robot with a flag", "holiday", "holiday"}));
    QStringList sets;
    for (const AvatarSet &s : c.sets)
        sets << s.id + ":" + QString::number(c.ofSet(s.id).size()) + ":" + s.forWhom;
    // Each entry is the set's id, its number of presets and whom it is for. The sizes add up to
    // the whole: 90 + 30 + 4 × 10 = 160.
    EXPECT_EQ(sets, QStringList({"general:90:all", "group:30:group", "halloween:10:all", "christmas:10:all",
                                 "tet:10:all", "holiday:10:all"}));
    EXPECT_EQ(c.ofSet("group").first().id, "g-team");
    EXPECT_FALSE(c.season);
    EXPECT_EQ(c.version, "");
    EXPECT_EQ(c.etag, "");
    EXPECT_FALSE(c.fetchedAt);
}

TEST(AvatarCatalogue, StoredFormReadsBack)
{
    // The time ends in 456 ms, so a stored form that rounded to seconds would fail the comparison
    // below.
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(1'700'000'123'456);
    AvatarCatalog c = AvatarCatalog::fromJson(smallCatalogue(), "\"t\"", at);
    // The parsed season is null, so one is set by hand to make the round trip cover a season with
    // a value.
    c.season = "general";
    const QJsonObject json = c.toJson();
    EXPECT_EQ(json.value("version"), QJsonValue("7"));
    EXPECT_EQ(json.value("fetched_at").toInteger(), 1'700'000'123'456);
    EXPECT_EQ(json.value("sets").toArray().first().toObject().value("for"), QJsonValue("all"));
    // The tag and the time are handed in by the caller here, as they are for a catalogue fresh
    // from the server.
    EXPECT_EQ(AvatarCatalog::fromJson(json, "\"t\"", at), c);
    EXPECT_TRUE(AvatarCatalog::builtIn().toJson().value("season").isNull());
    EXPECT_TRUE(AvatarCatalog::builtIn().toJson().value("fetched_at").isNull());
    EXPECT_EQ(c.seenAt(at.addSecs(5)).fetchedAt, at.addSecs(5));
}

TEST(AvatarCatalogue, AMalformedCatalogueIsRefusedWhole)
{
    QJsonObject numberName = smallCatalogue();
    // A sound preset comes first to show that one bad entry refuses everything, instead of being
    // dropped while its neighbour is kept.
    numberName["presets"] = QJsonArray{preset("a"), preset("b", 5)};
    QJsonObject numberSeason = smallCatalogue();
    numberSeason["season"] = 3;
    QJsonObject noSets = smallCatalogue();
    noSets.remove("sets");
    QJsonObject textPreset = smallCatalogue();
    textPreset["presets"] = QJsonArray{"fox"};
    QJsonObject missingFor = smallCatalogue();
    missingFor["sets"] = QJsonArray{QJsonObject{{"id", "s"}, {"vi", "v"}, {"en", "e"}}};

    EXPECT_EQ(reasonOf(numberName), "not a string");
    // An absent field is reported just like one of the wrong type.
    EXPECT_EQ(reasonOf(missingFor), "not a string");
    EXPECT_EQ(reasonOf(numberSeason), "season");
    EXPECT_TRUE(reasonOf(noSets).startsWith("avatar catalogue: ")) << reasonOf(noSets).toStdString();
    EXPECT_TRUE(reasonOf(textPreset).startsWith("avatar catalogue: ")) << reasonOf(textPreset).toStdString();
    // The unchanged base passes, so each refusal above comes from its single alteration.
    EXPECT_EQ(reasonOf(smallCatalogue()), "accepted");
}

TEST_F(CatalogTest, OfflineTheBuiltInCatalogueStaysAndNothingIsStored)
{
    api = std::make_unique<Api>(QUrl(kClosedOrigin));
    QSignalSpy changes(&book(), &AvatarCatalogBook::changed);
    // The failed request does not surface as an error: the refresh ends normally, with no write
    // and no signal.
    refresh(false);
    EXPECT_EQ(book().catalog(), AvatarCatalog::builtIn());
    EXPECT_EQ(book().catalog().presets.size(), 160);
    EXPECT_EQ(book().catalog().sets.size(), 6);
    EXPECT_FALSE(book().catalog().season);
    EXPECT_TRUE(keyring.writes.isEmpty());
    EXPECT_EQ(changes.count(), 0);
}

TEST_F(CatalogTest, TheServerCatalogueIsKeptAndStoredThenConfirmedWithItsTagOnceADayOld)
{
    QSignalSpy changes(&book(), &AvatarCatalogBook::changed);
    refresh(false);
    ASSERT_EQ(catalogueRequests(), 1);
    EXPECT_FALSE(server.last().headers.has("if-none-match")); // the built-in catalogue sends no tag
    EXPECT_EQ(book().catalog().season, "christmas");
    EXPECT_EQ(book().catalog().etag, "\"cat-1\"");
    EXPECT_EQ(book().catalog().fetchedAt, clock.now());
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(QJsonDocument::fromJson(keyring.value(kKey)->toUtf8()).object(), book().catalog().toJson());

    // One second short of the limit the copy is still fresh and no request is made. The next 1000
    // ms bring its age to exactly kFreshMs, which already counts as stale.
    clock.advance(AvatarCatalogBook::kFreshMs - 1000);
    refresh(true);
    EXPECT_EQ(catalogueRequests(), 1);
    clock.advance(1000);
    EXPECT_TRUE(book().stale());
    // Taken as a copy, because the refresh below changes the catalogue that the book holds.
    const AvatarCatalog before = book().catalog();
    refresh(true);
    ASSERT_EQ(catalogueRequests(), 2);
    EXPECT_EQ(server.last().header("if-none-match"), "\"cat-1\"");
    // Not modified: only the time moves, and listeners still hear of it.
    EXPECT_EQ(book().catalog(), before.seenAt(clock.now()));
    EXPECT_FALSE(book().stale());
    EXPECT_EQ(changes.count(), 2);
    EXPECT_EQ(QJsonDocument::fromJson(keyring.value(kKey)->toUtf8()).object().value("fetched_at").toInteger(),
              clock.nowMs());
}

TEST_F(CatalogTest, ACopyWhoseTimeIsTextIsStaleAndSendsNoTag)
{
    // The time is a JSON string, not a number. The presets are still restored, but the time is
    // dropped, and the stored tag is not sent, so the server must answer in full.
    keyring.put(kKey, stored(smallCatalogue(), "\"old\"", "1700000000000"));
    // Holding back the answer leaves a moment in which the restored copy and the request can be
    // looked at.
    server.replace("GET", "/api/v1/avatars/presets").stall(Reply::json(200, smallCatalogue("fresh")));
    auto running = startRefresh(true);
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_EQ(book().catalog().presets.first().id, "only"); // restored
    EXPECT_FALSE(book().catalog().fetchedAt);
    EXPECT_FALSE(server.last().headers.has("if-none-match"));
    server.release();
    ASSERT_TRUE(spinUntil([&] { return running->done; }));
    EXPECT_EQ(book().catalog().presets.first().id, "fresh");
}

TEST_F(CatalogTest, AMalformedServerCatalogueLeavesThePreviousOne)
{
    // A usable copy from 86'400'000 ms, one day, ago is what the bad answer must not displace.
    keyring.put(kKey, stored(smallCatalogue(), "\"old\"", QJsonValue(clock.nowMs() - 86'400'000)));
    QJsonObject bad = smallCatalogue("bad");
    bad["presets"] = QJsonArray{preset("bad", 5)};
    avatars.setCatalog(bad, "\"new\"");
    refresh(false);
    ASSERT_EQ(catalogueRequests(), 1);
    EXPECT_EQ(book().catalog().presets.first().id, "only");
    // Keeping the old tag matters as much as keeping the presets: with the new one, the server
    // could confirm as unchanged a catalogue that was never accepted.
    EXPECT_EQ(book().catalog().etag, "\"old\"");
    EXPECT_TRUE(keyring.writes.isEmpty());
}

TEST_F(CatalogTest, TwoRefreshesTogetherMakeOneRequest)
{
    // The first answer is held so that both refreshes overlap; the second answer is for the
    // separate refresh at the end.
    server.replace("GET", "/api/v1/avatars/presets")
        .stall(Reply::json(200, smallCatalogue()))
        .json(200, smallCatalogue());
    auto first = startRefresh(false);
    auto second = startRefresh(false);
    ASSERT_TRUE(server.waitForRequests(1));
    // Gives the second refresh a turn in which a request of its own would go out. The release then
    // finds just one held.
    spinOnce();
    EXPECT_EQ(server.release(), 1);
    ASSERT_TRUE(spinUntil([&] { return first->done && second->done; }));
    EXPECT_EQ(catalogueRequests(), 1);
    EXPECT_EQ(book().catalog().presets.first().id, "only");
    // The slot is free again.
    refresh(false);
    EXPECT_EQ(catalogueRequests(), 2);
}

TEST_F(CatalogTest, TheCopyLivesInAPrivateCacheFileAndAnOldKeychainCopyIsTakenOverOnce)
{
    QTemporaryDir dir;
    FolderDeviceFiles files(dir.path());
    keyring.put(kKey, stored(smallCatalogue(), "\"old\"", QJsonValue(clock.nowMs())));
    // The planted copy carries the present time, so taking it over is enough and a refresh meant
    // only for stale copies asks nothing.
    await(book().refresh(api.get(), &files.cache(), true, &keyring));
    EXPECT_EQ(book().catalog().presets.first().id, "only");
    EXPECT_EQ(catalogueRequests(), 0) << "the copy taken over is fresh";
    // Moved: the cache file holds it, the keychain's item is cleared.
    EXPECT_EQ(keyring.value(kKey), QString());
    // A second object on the same folder reads what was really written there, not something the
    // first one holds.
    FolderDeviceFiles next(dir.path());
    EXPECT_EQ(QJsonDocument::fromJson(await(next.cache().read(kKey)).value_or(QString()).toUtf8())
                  .object()
                  .value("presets")
                  .toArray()
                  .size(),
              1);
    EXPECT_EQ(QFile(files.cachePath()).permissions() & (QFile::ReadGroup | QFile::ReadOther),
              QFileDevice::Permissions());

    // A refresh writes the cache file, never the keychain.
    keyring.writes.clear();
    refreshInto(&files.cache());
    EXPECT_EQ(catalogueRequests(), 1);
    EXPECT_TRUE(keyring.writes.isEmpty());
}

class CatalogSessionTest : public SessionTest {
protected:
    CatalogSessionTest() { AvatarCatalogBook::_resetInstance(); }
    ~CatalogSessionTest() override { AvatarCatalogBook::_resetInstance(); }
    StandInAvatars avatars{server};
};

TEST_F(CatalogSessionTest, ASessionStartAsksEvenWithACopyFetchedAnHourAgo)
{
    store.put(kKey, stored(smallCatalogue(), "\"cat-1\"", QJsonValue(clock.nowMs() - 3'600'000)));
    signInTestState(*state, accounts, "an", "secret");
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/avatars/presets", 1));
    // The time moving to now is the sign that the answer has been handled, not merely that the
    // request was seen.
    ASSERT_TRUE(spinUntil([&] { return AvatarCatalogBook::instance().catalog().fetchedAt == clock.now(); }));
    const auto asked = server.requests("GET", "/api/v1/avatars/presets");
    EXPECT_EQ(asked.first().header("if-none-match"), "\"cat-1\"");
    const AvatarCatalog &held = AvatarCatalogBook::instance().catalog();
    // Still the single stored preset: the confirmation renewed the time and left the content
    // alone.
    EXPECT_EQ(held.presets.size(), 1);
    EXPECT_EQ(held.etag, "\"cat-1\"");
    EXPECT_EQ(held.version, "7");
}
