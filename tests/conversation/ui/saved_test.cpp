// The Saved chat's shared views: which queries name it, its subtitle, byte sizes as text, and the
// line that names where a kept message came from. Review pictures go to build/review/saved.
#include "api/api_endpoints.h"
#include "appearance/doz_palette.h"
#include "controls/fixture.h"
#include "l10n/l10n.h"
#include "models/account.h"
#include "support/test_helpers.h"
#include "widgets/copy_chip.h"
#include "saved/ui/saved.h"

#include <QDir>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace doz::test {
namespace {

// The expected texts hold in both languages, so the decimal sign is a point even in Vietnamese.
// Units step by 1024: 1536 / 1024 gives "1.5 KB", and exactly 1024 gives "1 KB" without ".0".
TEST(SizeLabel, OneDecimalWithAPointAndNoTrailingZeroInEveryLanguage)
{
    // 1048575 is one byte short of a megabyte. The unit follows the byte count and not the rounded
    // number, so 1023.999 KB reads "1024 KB" and not "1 MB". A negative count stays in plain
    // bytes.
    const std::pair<qint64, const char *> cases[] = {
        {0, "0 B"},        {1023, "1023 B"},    {1024, "1 KB"},       {1536, "1.5 KB"},       {1048575, "1024 KB"},
        {1048576, "1 MB"}, {10485760, "10 MB"}, {1073741824, "1 GB"}, {1610612736, "1.5 GB"}, {-5, "-5 B"},
    };
    for (const QString &language : {QStringLiteral("vi"), QStringLiteral("en")}) {
        setAppLanguage(language);
        for (const auto &[bytes, text] : cases)
            EXPECT_EQ(sizeLabel(bytes), QString::fromUtf8(text)) << bytes << " " << language.toStdString();
    }
    // The language is shared by the whole process and the loop ends on English, while the tests
    // below compare Vietnamese text.
    setAppLanguage(QStringLiteral("vi"));
}

TEST(SavedMatches, ItsNamesTheUsernameAndEveryBeginningOfTheDisplayNameMatchAccentsAside)
{
    Account me;
    me.id = 1;
    me.username = QStringLiteral("an_nguyen");
    me.name = QStringLiteral("Nguyễn Thị Ân");
    // Case, accents and outer spaces do not count, and the Vietnamese and English names both
    // match. A lone "@" matches because it begins "@an_nguyen".
    for (const char *query : {"LUU", "ghi chú", "Tin nhan", "saved m", "Notes", "Ghi", "@", "@an_", "an_n", "  luu  "})
        EXPECT_TRUE(savedMatches(QString::fromUtf8(query), me)) << query;
    const QString name = me.name;
    // Starts at one letter because the empty query must not match. At n = 7 the query is the first
    // word with its trailing space, which must match too.
    for (qsizetype n = 1; n <= name.size(); ++n)
        EXPECT_TRUE(savedMatches(name.left(n), me)) << name.left(n).toStdString();
    EXPECT_TRUE(savedMatches(QStringLiteral("nguyen thi an"), me));
    // Only outer spaces are forgiven: the doubled space inside "luu  tru" breaks the match. "tin
    // nhắn khác" starts like a name but runs past it.
    for (const char *query : {"luu  tru", " ", "", "tin nhắn khác", "@bn"})
        EXPECT_FALSE(savedMatches(QString::fromUtf8(query), me)) << query;
    // Without an account even a built-in name finds nothing.
    EXPECT_FALSE(savedMatches(QStringLiteral("luu"), std::nullopt));
}

TEST(SavedSubtitle, TheHintUntilMessagesAreKept)
{
    // The message count decides, not the size: 0 messages with 5000 bytes still show the hint.
    const QString hint = QStringLiteral("Ghi chú, tệp, tin đã lưu — chỉ mình anh/chị thấy");
    EXPECT_EQ(savedSubtitle(std::nullopt), hint);
    EXPECT_EQ(savedSubtitle(SavedInfo{0, 5000, std::nullopt}), hint);
    EXPECT_EQ(savedSubtitle(SavedInfo{12, 1536, std::nullopt}), "12 tin · 1.5 KB");
}

class SavedViewsTest : public WindowTest {};

// The taps of the painted source line are tested with the message rows.
TEST(SavedFromText, NamesADeletedSourceAndTheUsersOwnGroupMessage)
{
    SavedFrom deleted;
    deleted.chat = 3000;
    deleted.kind = QStringLiteral("person");
    deleted.name = QStringLiteral("Lan");
    deleted.avatar = QStringLiteral("p1");
    // The name and avatar stay filled in, so the expected text proves that the flag wins over a
    // stored name.
    deleted.deleted = true;
    SavedFrom group;
    group.chat = -1'000'000'000'005;
    group.kind = QStringLiteral("group");
    group.name = QStringLiteral("Nhóm dự án");
    group.sender = QStringLiteral("me");
    // Differs from the deleted source in the flag alone, so the flag must explain the different
    // text.
    SavedFrom person = deleted;
    person.deleted = false;

    EXPECT_EQ(savedFromText(deleted), "Từ Tài khoản đã xoá");
    EXPECT_EQ(savedFromText(group), "Từ anh/chị · Nhóm dự án");
    EXPECT_EQ(savedFromText(person), "Từ Lan");
}

// Saves each view, settled, in the dark and the light palette under review/saved.
TEST_F(SavedViewsTest, ReviewPictures)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/saved");
    QDir().mkpath(folder);
    // Each view is a function that makes it, because the widget dies with its page and is needed
    // again for the second palette.
    const std::pair<const char *, std::function<QWidget *()>> views[] = {
        {"chip-idle", [] { return new CopyChip(QStringLiteral("@lan"), QStringLiteral("@lan")); }},
        {"chip-copied",
         [] {
             auto *chip = new CopyChip(QStringLiteral("@lan"), QStringLiteral("@lan"));
             CopyChipView::Look look = chip->look();
             look.copied = true;
             chip->setLook(look);
             return chip;
         }},
        {"empty-card", [] { return new SavedEmptyCard; }},
        {"search-tile",
         [] {
             return new SavedSearchTile(SavedInfo{12, 1536, std::nullopt});
         }},
    };
    for (const bool light : {false, true}) {
        DozPalette::setCurrent(light ? DozPalette::light() : DozPalette::dark());
        for (const auto &[name, make] : views) {
            auto *page = new QWidget(window.get());
            page->setGeometry(window->rect());
            // Without this the page would not paint the Window colour set below.
            page->setAutoFillBackground(true);
            QPalette palette = page->palette();
            palette.setColor(QPalette::Window, QColor::fromRgba(DozPalette::current().ink));
            page->setPalette(palette);
            auto *column = new QVBoxLayout(page);
            column->addWidget(make(), 0, Qt::AlignLeft | Qt::AlignTop);
            page->show();
            // The manual clock has to be moved past the chip's surface time, or the grab could
            // catch a change halfway.
            clock.advance(CopyChipView::kSurfaceMs + 50);
            spinOnce();
            page->grab().save(folder + QStringLiteral("/%1-%2.png").arg(name, light ? "light" : "dark"));
            delete page;
        }
    }
    DozPalette::setCurrent(DozPalette::dark());
    EXPECT_TRUE(QFile::exists(folder + "/empty-card-light.png"));
}

} // namespace
} // namespace doz::test
