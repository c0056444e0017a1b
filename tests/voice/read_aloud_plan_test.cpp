// A reading's plan and its shape: the segment addresses with the player's headers, the window or
// start segment applied to a plan, the reading rates and the bounded records of failed readings.

#include "api/api.h"
#include "api/api_endpoints.h"
#include "models/chat_message.h"
#include "support/test_helpers.h"
#include "voice/read_aloud.h"
#include "voice/voice_player.h"

#include <QUrl>

#include <gtest/gtest.h>

namespace doz::test {
namespace read_aloud_plan_test {

// Checks how a reading becomes a list of segment addresses and where playing starts in it, then
// the small helpers around it. The server's answer is first turned into a plan with one source per
// segment, and shapeReading then cuts that plan to the playable's window and gives the start
// index. Plans built by hand name their sources s0, s1 and so on, so a test can tell which
// segments were kept. The rate cycle and the records of failures are tested on their own.
SpeechPlan planOf(int segments)
{
    SpeechPlan plan;
    for (int i = 0; i < segments; ++i)
        plan.sources.append(PlaySource{QStringLiteral("s%1").arg(i), {}, true});
    return plan;
}

TEST(ReadAloudPlan, EverySegmentIsAnAddressOfTheReadingWithThePlayersHeaders)
{
    Api api(QUrl(QStringLiteral("http://h:81")));
    api.token = QStringLiteral("tok");
    SpeechStart answer;
    // The slash in the id must come out as %2F, or it would split the address into one path part
    // too many.
    answer.sessionId = QStringLiteral("r/7");
    answer.segments = 3;
    answer.voice = QStringLiteral("minh_quang");
    answer.stream = true;
    const SpeechPlan streamed = await(speechPlanFor(api, 4, answer));
    ASSERT_EQ(streamed.sources.size(), 3);
    EXPECT_EQ(streamed.voice, "minh_quang");
    // Segments count from 0, so index 2 is the last of three. The format is asked for only when
    // the answer streams.
    EXPECT_EQ(QUrl(streamed.sources[2].url).toString(QUrl::FullyEncoded),
              "http://h:81/api/v1/chats/4/speech/r%2F7/2?format=mp3");
    EXPECT_TRUE(streamed.sources[2].streams);
    EXPECT_EQ(streamed.sources[0].headers, (HeaderList{{"Authorization", "Bearer tok"}}));

    answer.stream = false;
    const SpeechPlan whole = await(speechPlanFor(api, 4, answer));
    EXPECT_EQ(QUrl(whole.sources[0].url).toString(QUrl::FullyEncoded), "http://h:81/api/v1/chats/4/speech/r%2F7/0");
    EXPECT_FALSE(whole.sources[0].streams);

    // No segments is a valid answer: the plan is empty and nothing throws.
    answer.segments = 0;
    EXPECT_TRUE(await(speechPlanFor(api, 4, answer)).sources.isEmpty());
}

TEST(ReadAloudPlan, AWindowKeepsWhatExistsAndStartsWithinIt)
{
    struct Case {
        const char *name;
        int segments;
        std::optional<std::pair<int, int>> window; // none: the playable has no window
        int from;
        int kept;
        int start;
    };
    // A window is a first segment and a count. The count is kept from the front of the plan, at
    // least one and at most what exists, and the first is held within what was kept. With 6
    // segments and {7, 3}, s0 to s2 stay and 7 becomes 2, the last index. With no segments the
    // window is ignored and the start remains the asked 1.
    const Case cases[] = {
        {"no window: the start segment", 5, std::nullopt, 3, 5, 3},
        {"a window inside", 5, std::pair{1, 3}, 0, 3, 1},
        {"more than exist: all kept", 4, std::pair{0, 10}, 0, 4, 0},
        {"first past the end: the last kept", 6, std::pair{7, 3}, 0, 3, 2},
        {"nothing asked: one kept", 4, std::pair{0, 0}, 0, 1, 0},
        {"a negative first", 4, std::pair{-2, 4}, 0, 4, 0},
        {"no segments: the window is not asked", 0, std::pair{2, 2}, 1, 0, 1},
    };
    for (const Case &c : cases) {
        SpeechOptions options;
        options.from = c.from;
        if (c.window)
            options.window = [w = *c.window](int) { return w; };
        const Playable item = Playable::speech(ChatMessage{}, options);
        const auto [plan, start] = shapeReading(item, planOf(c.segments));
        EXPECT_EQ(plan.sources.size(), c.kept) << c.name;
        EXPECT_EQ(start, c.start) << c.name;
        // The first kept source is s0 even when playing starts later, because the start is an
        // index and nothing is cut from the front.
        if (c.kept > 0)
            EXPECT_EQ(plan.sources.first().url, "s0") << c.name;
    }
}

TEST(ReadAloudPlan, ReadingRatesCycleAndWrap)
{
    // 2.0 wraps to 0.8, and a rate outside the cycle, such as 1.1, also goes to 0.8.
    const std::pair<double, double> cases[] = {{0.8, 1.0}, {1.0, 1.25}, {1.25, 1.5},
                                               {1.5, 2.0}, {2.0, 0.8},  {1.1, 0.8}};
    for (const auto &[rate, next] : cases)
        EXPECT_DOUBLE_EQ(nextReadingRate(rate), next) << rate;
}

TEST(ReadAloudPlan, TheRecordsKeepTheNewest200)
{
    RecentKeys keys;
    RecentSegments segments;
    // 205 entries are five over the limit, so 0 to 4 are pushed out and "5:5" is now the oldest.
    for (int i = 0; i < 205; ++i) {
        keys.add(QStringLiteral("5:%1").arg(i));
        segments.put(QStringLiteral("5:%1").arg(i), i);
    }
    EXPECT_EQ(keys.size(), 200);
    EXPECT_FALSE(keys.contains("5:4"));
    EXPECT_TRUE(keys.contains("5:5"));
    EXPECT_EQ(segments.size(), 200);
    EXPECT_FALSE(segments.contains("5:4"));

    // Writing a segment again makes it the newest: the next one pushes out another.
    segments.put("5:5", 9);
    // Without the rewrite "5:5" would be the one to go; now it is "5:6".
    segments.put("5:300", 1);
    EXPECT_TRUE(segments.contains("5:5"));
    EXPECT_FALSE(segments.contains("5:6"));
    // Taking a segment removes it, so the second take finds nothing.
    EXPECT_EQ(segments.take("5:5"), 9);
    EXPECT_EQ(segments.take("5:5"), std::nullopt);

    EXPECT_TRUE(keys.remove("5:5"));
    EXPECT_FALSE(keys.remove("5:5"));
}

} // namespace read_aloud_plan_test
} // namespace doz::test
