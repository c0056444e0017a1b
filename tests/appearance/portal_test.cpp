/*
 * Puts a small settings portal on the session bus and checks how PortalBrightness follows it. The
 * first value is fetched through Read; a later one travels as a SettingChanged signal to
 * PortalBrightness and on to a ThemeController, whose palette turns from light to dark. With no
 * service behind the name, the brightness falls back to dark.
 */
#include "appearance/theme_controller.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

using namespace doz;

namespace {

// A stand-in for the desktop portal's settings object on the session bus.
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // Starts at 2, which reads as light, so the dark fallback cannot pass for an answer from the
    // portal.
    uint scheme = 2;

public slots:
    // Has to be a slot: the object is registered with ExportAllSlots, which is also why change()
    // stands outside the slots section.
    QDBusVariant Read(const QString &ns, const QString &key)
    {
        // The portal answers a variant holding a variant.
        if (ns == "org.freedesktop.appearance" && key == "color-scheme")
            return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme)));
        return QDBusVariant(QVariant(QString()));
    }

public:
    void change(uint value)
    {
        // Stored before the signal goes out, so a Read made in response already gives the new
        // value.
        scheme = value;
        QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/portal/desktop",
                                                         "org.freedesktop.portal.Settings", "SettingChanged");
        // The signal carries its value in one variant, where Read wraps it in two.
        signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
               << QVariant::fromValue(QDBusVariant(value));
        QDBusConnection::sessionBus().send(signal);
    }
};

} // namespace

TEST(PortalBrightness, ReadsTheColourSchemeAndFollowsItsChanges)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        GTEST_SKIP() << "no session bus";
    // A name of its own, so a real portal or a parallel test never gets in the way.
    const QString name = QStringLiteral("org.doz.TestPortal.p%1").arg(QCoreApplication::applicationPid());
    FakePortal portal;
    // The object is in place before the name is taken, so whoever sees the name can already call
    // it.
    ASSERT_TRUE(bus.registerObject("/org/freedesktop/portal/desktop", &portal, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(bus.registerService(name));

    PortalBrightness brightness(nullptr, name);
    EXPECT_TRUE(brightness.portalPresent());
    EXPECT_EQ(brightness.brightness(), Brightness::light);

    ThemeController controller(std::make_unique<MemoryThemeStore>(), &brightness);
    controller.setRepaintsWidgets(false);
    // Written before boot(), so the controller starts on the system choice and follows the portal.
    // The cast holds because the store passed in above is a MemoryThemeStore.
    static_cast<MemoryThemeStore &>(controller.store()).value = AppTheme::system;
    controller.boot();
    controller.attach();
    EXPECT_TRUE(controller.palette().isLight());

    portal.change(1); // prefer dark
    // The signal arrives through the event loop, so the test waits for it, up to 3 s.
    EXPECT_TRUE(test::spinUntil([&] { return !controller.palette().isLight(); }, 3000));
    EXPECT_EQ(controller.changes(), 1);

    bus.unregisterService(name);
    bus.unregisterObject("/org/freedesktop/portal/desktop");
    DozPalette::setCurrent(DozPalette::dark());
}

TEST(PortalBrightness, WithoutAPortalThePlatformCountsAsDark)
{
    PortalBrightness brightness(nullptr, QStringLiteral("org.doz.NoPortalHere"));
    EXPECT_FALSE(brightness.portalPresent());
    EXPECT_EQ(brightness.brightness(), Brightness::dark);
}

#include "portal_test.moc"
