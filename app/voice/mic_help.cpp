/*
 * Maps a platform to the words and settings link shown for it. The platform comes in as an
 * argument, so each row can be built on any system, while currentMicPlatform is decided when the
 * program is compiled. Members that a row does not set keep their defaults, which mean no button,
 * no link and no title.
 */
#include "voice/mic_help.h"

#include "l10n/l10n.h"

namespace doz {

MicPlatform currentMicPlatform()
{
#if defined(Q_OS_MACOS)
    return MicPlatform::macos;
#elif defined(Q_OS_IOS)
    return MicPlatform::ios;
#elif defined(Q_OS_WIN)
    return MicPlatform::windows;
#elif defined(Q_OS_ANDROID)
    return MicPlatform::android;
#else
    // Desktop Linux ends up here.
    return MicPlatform::other;
#endif
}

MicHelp micHelp(MicPlatform platform, bool web)
{
    MicHelp help;
    if (web) {
        help.text = doz::tr("Bấm hình ổ khoá cạnh địa chỉ trang, rồi cho phép Micro.");
        help.lockIcon = true;
        return help;
    }
    // No default branch, so that compilers that check switches can point out a platform without a
    // row.
    switch (platform) {
    case MicPlatform::macos:
        help.text = doz::tr("Bật DOZ Chat trong Cài đặt hệ thống › Quyền riêng tư › Micro.");
        help.button = doz::tr("Mở Cài đặt hệ thống");
        help.link = QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone");
        help.target = MicSettingsTarget::link;
        break;
    case MicPlatform::ios:
        help.text = doz::tr("Bật Micro cho DOZ Chat trong Cài đặt.");
        help.button = doz::tr("Mở Cài đặt");
        help.link = QStringLiteral("app-settings:");
        help.target = MicSettingsTarget::link;
        break;
    case MicPlatform::windows:
        help.text = doz::tr("Bật Micro cho ứng dụng trong Cài đặt › Quyền riêng tư › Micro.");
        help.button = doz::tr("Mở Cài đặt");
        help.link = QStringLiteral("ms-settings:privacy-microphone");
        help.target = MicSettingsTarget::link;
        break;
    case MicPlatform::android:
        help.text = doz::tr("Bật Micro cho DOZ Chat trong cài đặt ứng dụng.");
        help.button = doz::tr("Mở Cài đặt");
        // No link here: the target alone tells the caller to open the application's own settings
        // page.
        help.target = MicSettingsTarget::androidApp;
        break;
    case MicPlatform::other:
        help.title = doz::tr("Không thấy micro");
        help.text = doz::tr("Cắm micro hoặc bật micro trong cài đặt của máy rồi thử lại.");
        break;
    }
    return help;
}

} // namespace doz
