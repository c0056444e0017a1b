// The microphone help of every platform, and the row this desktop build answers.

#include "voice/mic_help.h"

#include <gtest/gtest.h>

namespace doz {
namespace mic_help_test {

// Checks the whole table of microphone help, from the platform and the web flag to the text,
// button, link and target, and then the row this build picks for itself. Rows are compared as
// whole values, so a change to any field of an answer has to be made here as well.
TEST(MicHelp, EveryPlatformRow)
{
    // The last row repeats macos with web set and expects the browser's advice, with no button or
    // link: in a browser the page's permission counts, not the system settings.
    const struct {
        MicPlatform platform;
        bool web;
        MicHelp help;
    } rows[] = {
        {MicPlatform::macos, false,
         MicHelp{"Bật DOZ Chat trong Cài đặt hệ thống › Quyền riêng tư › Micro.", QString("Mở Cài đặt hệ thống"),
                 QString("x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"),
                 MicSettingsTarget::link, false, std::nullopt}},
        {MicPlatform::ios, false,
         MicHelp{"Bật Micro cho DOZ Chat trong Cài đặt.", QString("Mở Cài đặt"), QString("app-settings:"),
                 MicSettingsTarget::link, false, std::nullopt}},
        {MicPlatform::windows, false,
         MicHelp{"Bật Micro cho ứng dụng trong Cài đặt › Quyền riêng tư › Micro.", QString("Mở Cài đặt"),
                 QString("ms-settings:privacy-microphone"), MicSettingsTarget::link, false, std::nullopt}},
        {MicPlatform::android, false,
         MicHelp{"Bật Micro cho DOZ Chat trong cài đặt ứng dụng.", QString("Mở Cài đặt"), std::nullopt,
                 MicSettingsTarget::androidApp, false, std::nullopt}},
        {MicPlatform::other, false,
         MicHelp{"Cắm micro hoặc bật micro trong cài đặt của máy rồi thử lại.", std::nullopt, std::nullopt,
                 MicSettingsTarget::none, false, QString("Không thấy micro")}},
        {MicPlatform::macos, true,
         MicHelp{"Bấm hình ổ khoá cạnh địa chỉ trang, rồi cho phép Micro.", std::nullopt, std::nullopt,
                 MicSettingsTarget::none, true, std::nullopt}},
    };
    for (const auto &row : rows) {
        // Names the row in a failure by its platform number. Both macos rows print the same
        // number, so tell them apart by the help text.
        SCOPED_TRACE(int(row.platform));
        EXPECT_EQ(micHelp(row.platform, row.web), row.help);
    }
}

TEST(MicHelp, ThisBuildAnswersTheOtherSystemsRow)
{
    // Leaves out the web flag and so also covers its default, which must give the desktop answer.
    const MicHelp help = micHelp(currentMicPlatform());
    EXPECT_EQ(help.title, QString("Không thấy micro"));
    EXPECT_EQ(help.text, "Cắm micro hoặc bật micro trong cài đặt của máy rồi thử lại.");
    // The button label is optional, and an empty one means there is no settings page to offer.
    EXPECT_FALSE(help.button);
    EXPECT_EQ(help.target, MicSettingsTarget::none);
}

} // namespace mic_help_test
} // namespace doz
