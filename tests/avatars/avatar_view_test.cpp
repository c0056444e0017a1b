// The colour and letter of an avatar tile, and which picture a view asks for.
#include "avatars/avatar_view.h"

#include <QSet>

#include <limits>

#include <gtest/gtest.h>

using namespace doz;

TEST(AvatarView, TheInitialIsTheFirstCharacterOfTheTrimmedNameInUpperCase)
{
    const struct {
        QString name;
        QString initial;
    } cases[] = {
        {"   ", "?"},
        {"", "?"},
        {QStringLiteral("  ánh"), QStringLiteral("Á")},
        {QStringLiteral("  a\u0301nh"), QStringLiteral("A\u0301")}, // a letter and its combining accent are one
        {QStringLiteral("😀 An"), QStringLiteral("😀")},
        {QStringLiteral("👍🏽 ok"), QStringLiteral("👍🏽")}, // an emoji with its skin tone stays whole
        {QStringLiteral("\u00a0đức"), QStringLiteral("Đ")},
        {"binh", "B"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(avatarInitial(c.name), c.initial) << c.name.toStdString();
}

TEST(AvatarView, TheColourFollowsTheIdsAbsoluteValueModuloEight)
{
    EXPECT_EQ(avatarColor(3), 0xFFB45309u);
    EXPECT_EQ(avatarColor(-3), 0xFFB45309u);
    EXPECT_EQ(avatarColor(8), 0xFF0F766Eu);
    EXPECT_EQ(avatarColor(0), 0xFF0F766Eu);
    EXPECT_EQ(avatarColor(7), 0xFFA21CAFu);
    EXPECT_EQ(avatarColor(std::numeric_limits<qint64>::min()), 0xFF0F766Eu); // 2^63 is a multiple of 8
    EXPECT_EQ(avatarColor(-1'000'000'000'005), avatarColor(1'000'000'000'005));
}

TEST(AvatarView, TheVariantIsTheLargeFileOnlyAbove128DevicePixels)
{
    EXPECT_EQ(avatarVariant(64, 2), 128);
    EXPECT_EQ(avatarVariant(65, 2), 512);
    EXPECT_EQ(avatarVariant(128, 1), 128);
    EXPECT_EQ(avatarVariant(128.5, 1), 512);
    EXPECT_EQ(avatarVariant(44, 1.5), 128);
}

TEST(AvatarView, PicturesAreEqualByKeyAndSizeAndNameThemselves)
{
    EXPECT_EQ((AvatarImage{"K", 128}), (AvatarImage{"K", 128}));
    EXPECT_NE((AvatarImage{"K", 128}), (AvatarImage{"K", 512}));
    EXPECT_NE((AvatarImage{"K", 128}), (AvatarImage{"L", 128}));
    EXPECT_EQ(qHash(AvatarImage{"K", 512}), qHash(AvatarImage{"K", 512}));
    const QSet<AvatarImage> set{{"K", 128}, {"K", 128}, {"K", 512}};
    EXPECT_EQ(set.size(), 2);
    EXPECT_EQ((AvatarImage{"K", 512}).toString(), "AvatarImage(K, 512)");
    // An uploaded key names its variant; a built-in preset is one file for every size.
    EXPECT_EQ(avatarImage("K", 512), (AvatarImage{"K", 512}));
    EXPECT_EQ(avatarImage("p-new", 512), (AvatarImage{"p-new", 512}));
    EXPECT_EQ(avatarImage("p-fox", 512), (AvatarImage{"p-fox", 128}));
}
