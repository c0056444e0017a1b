// The find field and bar over a controller that searches the stand-in, on a manual clock.
#include "appearance/doz_palette.h"
#include "engine/clock.h"
#include "state/chat_find.h"
#include "search/ui/chat_find_bar.h"
#include "support/stand_in.h"
#include "support/stand_in_search.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "widgets/controls/swipe_route.h"

#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace doz::test {

namespace {

constexpr qint64 kChat = 5;

// The fixture is itself the FindTarget given to the controller, so each jump lands in `jumps`.
class ChatFindBarTest : public ::testing::Test, public FindTarget {
protected:
    ChatFindBarTest()
    {
        home.on("GET", StandInSearch::path).handle(search.handler());
        // Dates rise with the ids, so message 35 is the newest and the first hit.
        for (int id = 1; id <= 35; ++id)
            messages.append({kChat,
                             "bot",
                             {{"id", id},
                              {"bot_id", kChat},
                              {"sender", "bot"},
                              {"text", QString("chào anh %1").arg(id)},
                              {"date", 1'700'000'000 + id}}});
        find = new ChatFindController(*parts.state, kChat, this);
        page.resize(420, 140);
        auto *column = new QVBoxLayout(&page);
        field = new ChatFindField(find, 40, &page);
        QObject::connect(field, &ChatFindField::closeRequested, field, [this] { ++closes; });
        column->addWidget(field);
        bar = new ChatFindBar(find, &page);
        column->addWidget(bar);
        page.show();
    }
    ~ChatFindBarTest() override
    {
        // Members are destroyed only after this body, so deferred deletes are run here while the
        // page and the state still exist.
        find->dispose();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The palette is global and the picture test changes it, so later tests get the dark one
        // back.
        DozPalette::setCurrent(DozPalette::dark());
    }

    template<typename T = QWidget>
    T *part(const QString &key) const
    {
        return page.findChild<T *>(key);
    }
    QString countText() const { return part<FindCountLine>("chat-find-count")->text(); }
    QLineEdit *editor() const { return part<QLineEdit>("chat-find-field"); }
    // Types over whatever the field holds, key by key.
    void type(const QString &text)
    {
        // With everything selected, the first key replaces the old text. Empty text has no key to
        // send, hence the Backspace.
        editor()->selectAll();
        if (text.isEmpty())
            QTest::keyClick(editor(), Qt::Key_Backspace);
        else
            QTest::keyClicks(editor(), text);
    }
    bool typeAndSettle(const QString &text)
    {
        type(text);
        clock.advance(ChatFindController::kQuietMs);
        // A controller that has not searched yet is not busy either, so viewed() must hold too.
        return spinUntil([&] { return find->viewed() && !find->busy(); });
    }
    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(editor(), key, modifiers);
        spinOnce();
    }

    ManualClock clock;
    ScopedClock scoped{clock};
    StandIn home;
    QList<SearchableMessage> messages;
    StandInSearch search{[this] { return messages; }};
    StateParts parts{home.origin()};
    ChatFindController *find;
    QList<qint64> jumps;
    // Reports success at once, so stepping through hits never waits for a page to scroll.
    QCoro::Task<bool> showFound(qint64 id) override
    {
        jumps.append(id);
        co_return true;
    }
    int closes = 0;
    QWidget page;
    ChatFindField *field;
    ChatFindBar *bar;
};

} // namespace

TEST_F(ChatFindBarTest, TheCountReadsTheCurrentHitOfTheTotal)
{
    EXPECT_EQ(countText(), "0/0");
    type("a");
    EXPECT_EQ(countText(), "0/0");

    // Set before typing, because the flags shape the answer to the next search.
    search.flags = QJsonObject{{"total_capped", true}, {"total", 120}};
    ASSERT_TRUE(typeAndSettle("anh"));
    key(Qt::Key_Return);
    key(Qt::Key_Enter); // the numpad's Enter
    // The search starts at index 0 and each of the two keys moves one hit older; the count shows
    // the index plus one, so 2 reads as 3.
    EXPECT_EQ(find->index(), 2);
    EXPECT_EQ(countText(), "3/120+ · kết quả");
    EXPECT_TRUE(part<FindCountLine>("chat-find-count")->known());

    // Before a total is known the count is an ellipsis, drawn muted.
    search.flags = QJsonObject{{"total", QJsonValue()}};
    ASSERT_TRUE(typeAndSettle("chao anh"));
    key(Qt::Key_Return);
    key(Qt::Key_Return);
    EXPECT_EQ(countText(), "3/… · kết quả");
    EXPECT_FALSE(part<FindCountLine>("chat-find-count")->known());

    key(Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(find->index(), 1);

    // Nothing matches, so the text for no results replaces the ellipsis although the total is
    // still null.
    ASSERT_TRUE(typeAndSettle("khong co"));
    EXPECT_EQ(countText(), "Không có kết quả");
    EXPECT_TRUE(part<QLabel>("chat-find-note")->isHidden());
}

TEST_F(ChatFindBarTest, TheArrowsFollowWhereTheCurrentHitIs)
{
    ASSERT_TRUE(typeAndSettle("anh"));
    auto *older = part<FindIconButton>("chat-find-older");
    auto *newer = part<FindIconButton>("chat-find-newer");
    EXPECT_TRUE(older->isEnabled());
    EXPECT_FALSE(newer->isEnabled()) << "the newest hit";
    EXPECT_DOUBLE_EQ(newer->iconOpacity(), 0.45);
    older->click();
    spinOnce();
    EXPECT_EQ(find->index(), 1);
    EXPECT_TRUE(newer->isEnabled());
    EXPECT_DOUBLE_EQ(newer->iconOpacity(), 1.0);
    newer->click();
    spinOnce();
    EXPECT_EQ(find->index(), 0);
    // The first 35 comes from the search itself, which jumps to the newest hit; the two clicks add
    // 34 and then 35 again.
    EXPECT_EQ(jumps, (QList<qint64>{35, 34, 35}));
}

TEST_F(ChatFindBarTest, TheFieldClearsAndClosesAndShowsProgressWhileSearching)
{
    auto *clear = part<QAbstractButton>("chat-find-clear");
    EXPECT_FALSE(clear->isVisibleTo(&page));
    type("anh");
    EXPECT_TRUE(clear->isVisibleTo(&page));
    clock.advance(ChatFindController::kQuietMs);
    EXPECT_TRUE(find->busy());
    EXPECT_TRUE(part("chat-find-progress")->isVisibleTo(&page));
    ASSERT_TRUE(spinUntil([&] { return find->viewed() && !find->busy(); }));
    EXPECT_FALSE(part("chat-find-progress")->isVisibleTo(&page));

    // Clearing takes effect at once: query and count are reset without the quiet time passing.
    clear->click();
    EXPECT_EQ(editor()->text(), "");
    EXPECT_EQ(find->query(), "");
    EXPECT_EQ(countText(), "0/0");
    part<QAbstractButton>("chat-find-close")->click();
    EXPECT_EQ(closes, 1);
}

TEST(ChatFindBack, BackClosesTheFindBeforeThePageAndStopsWhenItGoes)
{
    ManualClock clock;
    ScopedClock scoped{clock};
    RouteNavigator navigator;
    navigator.resize(400, 300);
    navigator.push(new doz::Route(new QWidget));
    auto *page = new QWidget;
    navigator.push(new doz::Route(page));
    navigator.show();
    // Finishes the push transition, so that the pop below meets a page at rest.
    clock.advance(doz::Route::kTransitionMs);
    int closes = 0;
    auto *back = new ChatFindBack(page);
    QObject::connect(back, &BackHistoryScope::backTaken, back, [&] { ++closes; });
    // The guard registers on a later turn of the event loop; without this turn it could miss the
    // back request.
    spinOnce(); // the guard joins the route
    navigator.maybePop();
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(navigator.depth(), 2) << "the page stays";

    // Deleting the guard ends its hold on the route, so the next back request pops the page, depth
    // 2 to 1, and `closes` stays at 1.
    delete back; // find closed
    navigator.maybePop();
    clock.advance(doz::Route::kTransitionMs);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(navigator.depth(), 1);
}

// Pictures for a person to look at: the bar with hits and with a server note, in both themes.
TEST_F(ChatFindBarTest, ReviewPictures)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/search");
    QDir().mkpath(folder);
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        DozPalette::setCurrent(*palette);
        const QString theme = palette->isLight() ? "light" : "dark";
        const auto shoot = [&](const QString &name) {
            QImage shot(page.size(), QImage::Format_ARGB32_Premultiplied);
            // Only the children are rendered below, without the window's own background, so the
            // panel colour is filled in first.
            shot.fill(QColor::fromRgba(palette->panel));
            page.render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
            EXPECT_TRUE(shot.save(folder + "/find-bar-" + name + "-" + theme + ".png"));
        };
        search.flags = QJsonObject{{"total_capped", true}, {"total", 120}};
        // The second theme finds the last query of the first still typed, so each theme starts
        // from an empty field.
        type(QString());
        ASSERT_TRUE(typeAndSettle("anh"));
        key(Qt::Key_Return);
        shoot("hits");
        // A timed-out answer is what makes the bar show its server note.
        search.flags = QJsonObject{{"timeout", true}};
        ASSERT_TRUE(typeAndSettle("chao anh"));
        shoot("note");
    }
}

} // namespace doz::test
