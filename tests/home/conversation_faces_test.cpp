/*
 * Checks small widgets of the conversation page: the unread badge, the pill that jumps to the
 * first unread message and the bar shown for strangers. Each is built directly with chosen values
 * and then asked for its text, size, colour or signals. Palette, language and glass settings are
 * shared by the program, so tests that depend on them set them before or while the widgets exist.
 */
#include "fixture.h"

#include "conversation/ui/stranger_bar.h"
#include "widgets/unread_badge.h"
#include "conversation/ui/unread_jump_pill.h"
#include "widgets/controls/glass.h"

#include <QLabel>

using namespace doz;

namespace {

class ConversationFacesTest : public doz::test::FacesTest {};

// The name contains markup on purpose, so a label that treated it as rich text would show it
// differently.
PersonInfo person(bool stranger, bool contact)
{
    PersonInfo p;
    p.id = 42;
    p.name = QStringLiteral("An <b>Nguyễn</b>");
    p.stranger = stranger;
    p.contact = contact;
    return p;
}

} // namespace

// Numbers up to 99 are written out, and from 100 on the label stays at "99+", so its width has a
// limit.
TEST_F(ConversationFacesTest, CountLabels)
{
    const QList<std::pair<qint64, QString>> cases{{0, "0"}, {9, "9"}, {99, "99"}, {100, "99+"}, {4321, "99+"}};
    for (const auto &[count, label] : cases)
        EXPECT_EQ(unreadCountLabel(count), label) << count;
}

TEST_F(ConversationFacesTest, BadgeShapeColourAndName)
{
    struct Case {
        qint64 count;
        bool missedCalls;
        bool muted;
        QString label;
        // A pointer to a palette field and not a colour, so one table serves both the dark and the
        // light palette.
        QRgb DozPalette::*fill;
        QString name;
    };
    const QList<Case> cases{
        {9, false, false, "9", &DozPalette::teal, "9 tin chưa đọc"},
        {99, false, true, "99", &DozPalette::faint, "99 tin chưa đọc"},
        {100, true, true, "99+", &DozPalette::rose, "99+ cuộc gọi nhỡ"}, // missed calls win over muted
        {3, true, false, "3", &DozPalette::rose, "3 cuộc gọi nhỡ"},
    };
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        DozPalette::setCurrent(*palette);
        for (const Case &c : cases) {
            UnreadBadge badge(c.count, c.missedCalls, c.muted);
            EXPECT_EQ(badge.label(), c.label);
            EXPECT_EQ(badge.fill(), QColor::fromRgba(palette->*c.fill)) << c.count;
            EXPECT_EQ(badge.accessibleName(), c.name);
            EXPECT_EQ(badge.sizeHint().height(), 22);
            // A single digit fits a circle as wide as it is high, 22 pixels; longer labels must
            // stretch it.
            if (c.count < 10) {
                EXPECT_EQ(badge.sizeHint().width(), 22); // a circle
            } else {
                EXPECT_GT(badge.sizeHint().width(), 22) << c.count; // a pill
            }
        }
    }
}

TEST_F(ConversationFacesTest, JumpPillTextNameAndTap)
{
    int taps = 0;
    auto *pill = new UnreadJumpPill(5, window.get());
    QObject::connect(pill, &QAbstractButton::clicked, pill, [&] { ++taps; });
    pill->resize(pill->sizeHint());
    pill->show();
    QCoreApplication::processEvents();
    EXPECT_EQ(window->findChild<UnreadJumpPill *>("unread-pill"), pill);
    EXPECT_EQ(pill->text(), "5 tin chưa đọc · lên đầu");
    EXPECT_EQ(pill->accessibleName(), "Lên tin chưa đọc đầu tiên, 5 tin chưa đọc");
    // The height stays at 32 or more, also when the pill is squeezed to a width of 120.
    EXPECT_GE(pill->height(), 32);
    EXPECT_GE(pill->heightForWidth(120), 32);
    // Clicks 4 pixels from the left edge, to show that the pill reacts there and not just over its
    // text.
    QTest::mouseClick(pill, Qt::LeftButton, {}, QPoint(4, pill->height() / 2));
    EXPECT_EQ(taps, 1);
    pill->setCount(250);
    EXPECT_EQ(pill->text(), "99+ tin chưa đọc · lên đầu");
}

TEST_F(ConversationFacesTest, JumpPillRebuildsWhenTransparencyIsReduced)
{
    UnreadJumpPill pill(5);
    const int before = pill.builds();
    // The setting belongs to the whole program. The pill must rebuild once per change, and
    // switching it back also restores the value for later tests.
    GlassSettings::instance().setReduceTransparency(true);
    EXPECT_EQ(pill.builds(), before + 1);
    GlassSettings::instance().setReduceTransparency(false);
    EXPECT_EQ(pill.builds(), before + 2);
}

TEST_F(ConversationFacesTest, StrangerBarShowsOnlyForAStrangerWhoIsNoContact)
{
    const QList<std::pair<PersonInfo, bool>> cases{{person(true, true), false},
                                                   {person(false, false), false},
                                                   {person(true, false), true}};
    // All three cases differ in the two flags alone: a stranger already saved as a contact gets no
    // bar.
    for (const auto &[who, shows] : cases) {
        auto *bar = new StrangerBar(who, window.get());
        QCoreApplication::processEvents();
        EXPECT_EQ(bar->showing(), shows);
        EXPECT_EQ(window->findChild<QWidget *>("stranger-bar") != nullptr, shows);
        if (!shows) {
            EXPECT_EQ(bar->size(), QSize(0, 0));
        }
        // Deleted in each round so that the next findChild by name cannot find the bar of the case
        // before.
        delete bar;
    }
}

// Each button's width should follow its weight, the label's length plus 6. "Thêm liên hệ" weighs
// 12 + 6 = 18 and "Chặn" 4 + 6 = 10, so width divided by weight must come out about equal for all
// three.
TEST_F(ConversationFacesTest, StrangerButtonsShareTheRowByLabelLength)
{
    struct Case {
        const char *language;
        QStringList labels;
    };
    const QList<Case> cases{{"vi", {"Thêm liên hệ", "Chặn", "Báo cáo"}}, {"en", {"Add contact", "Block", "Report"}}};
    for (const Case &c : cases) {
        // Set before the bar is made, so its labels are created in that language.
        setAppLanguage(c.language);
        int adds = 0, blocks = 0, reports = 0;
        auto *bar = new StrangerBar(person(true, false), window.get());
        QObject::connect(bar, &StrangerBar::addRequested, bar, [&] { ++adds; });
        QObject::connect(bar, &StrangerBar::blockRequested, bar, [&] { ++blocks; });
        QObject::connect(bar, &StrangerBar::reportRequested, bar, [&] { ++reports; });
        bar->resize(420, bar->heightForWidth(420));
        QCoreApplication::processEvents();
        auto *note = bar->findChild<QLabel *>();
        ASSERT_TRUE(note);
        EXPECT_EQ(note->text(),
                  doz::tr("Người này không có trong liên hệ của bạn. Tệp và ảnh từ người lạ không tự tải."));
        EXPECT_EQ(note->textFormat(), Qt::PlainText);
        const QStringList keys{"stranger-add", "stranger-block", "stranger-report"};
        QList<double> perWeight;
        for (int i = 0; i < 3; ++i) {
            auto *button = bar->findChild<QAbstractButton *>(keys[i]);
            ASSERT_TRUE(button) << keys[i].toStdString();
            EXPECT_EQ(button->text(), c.labels[i]);
            perWeight << double(button->width()) / (graphemeCount(c.labels[i]) + 6);
            QTest::mouseClick(button, Qt::LeftButton);
        }
        // The tolerance leaves room for widths rounded to whole pixels: one pixel on a weight of
        // 10 shifts the ratio by 0.1.
        EXPECT_NEAR(perWeight[0], perWeight[1], 0.25) << c.language;
        EXPECT_NEAR(perWeight[0], perWeight[2], 0.25) << c.language;
        // Each button was clicked once, so a signal wired to the wrong button would show here as a
        // 0 or a 2.
        EXPECT_EQ(std::tuple(adds, blocks, reports), std::tuple(1, 1, 1));
        delete bar;
    }
}

TEST_F(ConversationFacesTest, GraphemesNotCodeUnits)
{
    // Accented letters count as one each and the two spaces count too: 4 + 1 + 4 + 1 + 2 = 12.
    EXPECT_EQ(graphemeCount(QStringLiteral("Thêm liên hệ")), 12);
    // The accent is a code point of its own here, yet it joins the letter before it, so five code
    // points make 4.
    EXPECT_EQ(graphemeCount(QString::fromUtf8("The\xcc\x82m")), 4);                     // a combining circumflex
    EXPECT_EQ(graphemeCount(QString::fromUtf8("\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd")), 1); // a toned emoji
}
