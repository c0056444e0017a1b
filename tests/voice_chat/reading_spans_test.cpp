// How a reading is cut into the segments the speech service reads, and the stand-in cutting a
// voice-mode reading the same way.

#include "support/stand_in.h"
#include "support/stand_in_speech.h"
#include "support/test_helpers.h"
#include "voice_chat/reading_spans.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

#include <gtest/gtest.h>

namespace doz::test::reading_spans_cases {
namespace {

using Spans = QList<std::pair<int, int>>;

// Spans are half-open pairs of start and end that join without gaps, and a cut falls after the
// full stop, line feed or space that causes it. The first span is held to 120 characters, so a
// sentence end counts only past 40.
TEST(ReadingSpans, CutsAtSentenceEndsPastAThirdElseAtTheLastSpace)
{
    const QString plain(121, u'x');
    QString oneEnd = QString(130, u'a');
    oneEnd[50] = u'.';
    // The end at 30 lies before 40, so the spaces decide, and the later one at 100 wins over the
    // one at 70: the first span ends at 101.
    QString earlyEnd = QString(130, u'b');
    earlyEnd[30] = u'.';
    earlyEnd[70] = u' ';
    earlyEnd[100] = u' ';
    // The space at index 120 comes right after 120 full characters and is still taken into the
    // span, which is then 121 long.
    QString spaceAtLimit = QString(130, u'c');
    spaceAtLimit[120] = u' ';
    QString onlyEarlyEnd = QString(130, u'd');
    onlyEarlyEnd[30] = u'.';
    // A later span may be 300 long and looks for an end past 100.
    QString later = QString(120, u'e') + QString(320, u'f');
    // The mark lies 150 into the second span, past the 100 it needs, so that span ends at 120 +
    // 151 = 271 and the remaining 169 characters fit the third.
    later[120 + 150] = u'!';
    // A sentence end past the third is preferred to a later space: the cut is at 61, not 81.
    QString lineFeed = QString(130, u'g');
    lineFeed[60] = u'\n';
    lineFeed[80] = u' ';

    struct Case {
        const char *name;
        QString text;
        Spans spans;
    };
    const QList<Case> cases{
        {"empty", QString(), {}},
        {"short", QStringLiteral("Xin chào."), {{0, 9}}},
        {"no ends, no spaces", plain, {{0, 120}, {120, 121}}},
        {"the only end at 50", oneEnd, {{0, 51}, {51, 130}}},
        {"an end at 30 is ignored, the last space cuts", earlyEnd, {{0, 101}, {101, 130}}},
        {"a space at the limit", spaceAtLimit, {{0, 121}, {121, 130}}},
        {"an end at 30 and no space", onlyEarlyEnd, {{0, 120}, {120, 130}}},
        {"a later span", later, {{0, 120}, {120, 271}, {271, 440}}},
        {"a line feed ends a sentence", lineFeed, {{0, 61}, {61, 130}}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(readingSpans(c.text), c.spans) << c.name;
}

TEST(ReadingSpans, TheMarkIsTheSpanOfTheSegmentCountedFromTheReadingsStart)
{
    const QString text = QString(121, u'x'); // (0, 120), (120, 121)
    struct Case {
        int segment;
        int start;
        std::optional<std::pair<int, int>> mark;
    };
    // The span is found at segment minus start: segment 3 of a reading that starts at 2 is span 1,
    // and segment 1 from 2 falls before the first span and has no mark.
    for (const Case &c : QList<Case>{{0, 0, std::pair{0, 120}},
                                     {1, 0, std::pair{120, 121}},
                                     {2, 0, std::nullopt},        // past the last span
                                     {3, 2, std::pair{120, 121}}, // a reading that continues the message
                                     {1, 2, std::nullopt}})
        EXPECT_EQ(readingMark(text, c.segment, c.start), c.mark) << c.segment << " from " << c.start;
}

TEST(ReadingSpans, TheStandInCutsAVoiceModeReadingAsTheSpans)
{
    StandIn server;
    StandInSpeech speech(server);
    QNetworkAccessManager nam;
    // The ends at 3 and 8 are too early to cut the first span of these 165 characters, and what
    // follows it fits the 300 of the second.
    const QString text = QStringLiteral("Một. Hai. ") + QString(150, u'a') + QStringLiteral(" Hết.");
    speech.textOf = [text](qint64, qint64) { return std::optional<QString>(text); };
    const auto segments = [&](bool voiceMode) {
        QNetworkRequest request(QUrl(server.url("/api/v1/chats/4/messages/17/speech")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        const QByteArray body =
            QJsonDocument(QJsonObject{{"voice", "female"}, {"voice_mode", voiceMode}}).toJson(QJsonDocument::Compact);
        std::unique_ptr<QNetworkReply> reply(nam.post(request, body));
        EXPECT_TRUE(spinUntil([&] { return reply->isFinished(); }));
        // A reply without a number gives -1, which matches neither expected count.
        return QJsonDocument::fromJson(reply->readAll()).object().value("segments").toInt(-1);
    };
    ASSERT_EQ(readingSpans(text).size(), 2);
    EXPECT_EQ(segments(true), 2);
    EXPECT_EQ(segments(false), 3); // read aloud outside the voice chat: one sentence a segment
}

} // namespace
} // namespace doz::test::reading_spans_cases
