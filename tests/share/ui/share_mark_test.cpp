// The link mark: its tap, what a screen reader hears, and the mark in the meta line of a bubble
// whose file the account shares.

#include "messages/ui/message_row_element.h"
#include "messages/ui/message_row_text.h"
#include "models/chat_message.h"
#include "state/share_state.h"
#include "share/ui/share_mark.h"
#include "state/state_fixture.h"
#include "support/stand_in.h"
#include "support/stand_in_shares.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

namespace doz::test {
namespace share_mark_test {

// Drives a lone mark in a real window: a signal counter proves the tap, Qt's accessibility
// interface gives what a screen reader gets, and a grabbed image proves the drawing.
TEST(ShareMarkTest, ATapRunsTheActionOnceAndItReadsAsAButton)
{
    int taps = 0;
    QWidget window;
    // The window owns the mark as its child. The counter is declared before the window, so it
    // outlives the mark whose handler refers to it.
    auto *mark = new ShareMark(QColor(Qt::red), &window);
    QObject::connect(mark, &ShareMark::tapped, [&taps] { ++taps; });
    window.resize(40, 40);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // No layout or resize call touches the mark, so this size is the one it gives itself.
    EXPECT_EQ(mark->size(), QSize(ShareMark::kSize, ShareMark::kSize));
    EXPECT_EQ(mark->cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseClick(mark, Qt::LeftButton);
    EXPECT_EQ(taps, 1);

    QAccessibleInterface *reader = QAccessible::queryAccessibleInterface(mark);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->role(), QAccessible::Button);
    EXPECT_EQ(reader->text(QAccessible::Name), QStringLiteral("Liên kết đang chạy"));

    // The icon is drawn in the colour given, and no text.
    const QImage image = mark->grab().toImage();
    bool red = false;
    // Both loops stop at the first match. Pure red (255, 0, 0) passes, a white pixel fails on
    // green and a black one on red. An edge pixel blended half with white, about (255, 127, 127),
    // fails too, so a nearly solid stroke is needed.
    for (int y = 0; y < image.height() && !red; ++y)
        for (int x = 0; x < image.width() && !red; ++x)
            red = image.pixelColor(x, y).red() > 150 && image.pixelColor(x, y).green() < 80;
    EXPECT_TRUE(red);
}

// Sets the shared flag by hand, so the element's layout, look and hit areas are tested without any
// state or server.
TEST(ShareMarkTest, ABubbleWhoseFileIsSharedShowsTheMarkInItsMetaLine)
{
    ChatMessage m;
    m.id = 5;
    m.botId = 202;
    m.fromBot = true;
    m.date = QDateTime::fromSecsSinceEpoch(1'700'000'000);
    ChatFile file;
    file.id = QStringLiteral("f1");
    file.botId = 202;
    file.kind = QStringLiteral("document");
    file.name = QStringLiteral("bao-cao.pdf");
    file.size = 1000;
    m.file = file;
    MessageRow row;
    row.messages = {m};
    for (const bool shared : {false, true}) {
        ElementFacts facts;
        facts.linkShared = shared;
        MessageElement element(row, facts);
        element.layout(400);
        EXPECT_EQ(element.meta().linked, shared);
        EXPECT_EQ(element.look().contains(QStringLiteral("meta link")), shared) << element.look().toStdString();
        // A tap on the mark is the mark's, not the bubble's.
        const QRect mark = element.partRect(RowHit::Part::shareMark);
        EXPECT_EQ(mark.isEmpty(), !shared);
        if (shared) {
            // The tap area is 4 px wider than the icon and as tall as the whole meta line.
            EXPECT_EQ(mark.size(), QSize(ShareMark::kSize + 4, element.partRect(RowHit::Part::meta).height()));
            EXPECT_EQ(element.hitTest(mark.center()).part, RowHit::Part::shareMark);
            // One full width left of the centre is half a width past the left edge, so the point
            // is outside the mark.
            EXPECT_NE(element.hitTest(mark.center() - QPoint(mark.width(), 0)).part, RowHit::Part::shareMark);
        }
    }
}

TEST(ShareMarkTest, TheLiveStateMarksTheBubblesOfSharedFilesOnly)
{
    StandIn server;
    StandInShares links(server);
    links.add({.id = 1, .chat = 202, .file = "f1"});
    links.add({.id = 2, .chat = 202, .file = "f2", .status = "expired"});
    StateParts parts(server.origin());
    Account me = account(1);
    me.features.raw = QJsonObject{{"share_links", true}};
    parts.state->setUser(me);
    // The feature flag is set and the refresh awaited before any row is asked about, as the facts
    // are read from the loaded state.
    await(parts.state->shares().refresh());

    // Builds a fresh message and facts on each call, so only the file id and the pending flag can
    // change the answer.
    const auto marked = [&parts](const QString &fileId, bool pending) {
        ChatMessage m;
        m.id = 5;
        m.botId = 202;
        m.fromBot = true;
        m.pending = pending;
        ChatFile file;
        file.id = fileId;
        file.botId = 202;
        m.file = file;
        MessageRow row;
        row.messages = {m};
        ElementFacts facts;
        addRowTextFacts(facts, *parts.state, rowTextChat(*parts.state, 202), row, nullptr, 0);
        return facts.linkShared;
    };
    EXPECT_TRUE(marked("f1", false));
    EXPECT_FALSE(marked("f1", true));  // not confirmed yet
    EXPECT_FALSE(marked("f2", false)); // its link ended
    // No link was ever added for this file.
    EXPECT_FALSE(marked("f3", false));
}

} // namespace share_mark_test
} // namespace doz::test
