/*
 * Drives a theme controller over in-memory and on-disk stores and checks which palette ends up in
 * force, how often listeners are told and what is written back. Fixture tests start from make(),
 * which seeds the store and the platform brightness, then boots and attaches the controller before
 * a test adds its own spies. The palette in force is process-wide state, read through
 * DozPalette::current(), so the fixture puts dark back after a test. File tests build the
 * controller directly over a real path.
 */
#include "appearance/theme_controller.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace doz;

namespace {

class ThemeControllerTest : public ::testing::Test {
protected:
    void TearDown() override { DozPalette::setCurrent(DozPalette::dark()); }

    // A controller on a memory store, already booted and attached; rebuilds are counted.
    std::unique_ptr<ThemeController> make(std::optional<AppTheme> stored, Brightness platformIs = Brightness::dark)
    {
        auto store = std::make_unique<MemoryThemeStore>();
        store->value = stored;
        // The controller takes ownership of the store on the next lines, so this pointer is valid
        // only while that controller lives.
        memory = store.get();
        platform.set(platformIs);
        auto c = std::make_unique<ThemeController>(std::move(store), &platform);
        c->setRepaintsWidgets(false);
        // Connected before boot() and attach(), so a rebuild during either would be counted too;
        // tests that expect 0 or 1 rely on there being none.
        QObject::connect(c.get(), &ThemeController::rebuilt, c.get(), [this] { ++rebuilds; });
        c->boot();
        c->attach();
        return c;
    }

    FixedBrightness platform;
    MemoryThemeStore *memory = nullptr;
    int rebuilds = 0;
};

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    // The marker keeps a file that cannot be opened apart from an empty one.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

} // namespace

TEST(ThemeStoreFile, BootReadsTheStoredWord)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("appearance");
    // Surrounding whitespace is dropped, but the rest must match a word exactly, case included: "
    // light\n" gives light, while "Light", "light dark" and an empty file fall back to dark.
    const struct {
        QByteArray content;
        AppTheme expected;
    } cases[] = {
        {" light\n", AppTheme::light}, {"Light", AppTheme::dark},  {"LIGHT", AppTheme::dark},
        {"system", AppTheme::system},  {"dark\t", AppTheme::dark}, {"light dark", AppTheme::dark},
        {"", AppTheme::dark},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content.toStdString());
        writeFile(path, c.content);
        // With no platform to ask, "system" resolves to the dark palette, so the palette is
        // expected to be light only for the word "light".
        ThemeController controller(std::make_unique<FileThemeStore>(path), nullptr);
        controller.boot();
        EXPECT_EQ(controller.choice(), c.expected);
        EXPECT_EQ(controller.palette().isLight(), c.expected == AppTheme::light);
        EXPECT_EQ(controller.lightSeen(), c.expected == AppTheme::light);
        EXPECT_EQ(DozPalette::current(), controller.palette());
    }
    DozPalette::setCurrent(DozPalette::dark());
    QFile::remove(path);
    ThemeController missing(std::make_unique<FileThemeStore>(path), nullptr);
    missing.boot();
    EXPECT_EQ(missing.choice(), AppTheme::dark);
}

TEST(ThemeStoreFile, QuickChoicesEndWithTheLastWordOnDisk)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("not/yet/there/appearance"); // the first write makes the folders
    auto store = std::make_unique<FileThemeStore>(path);
    auto *file = store.get();
    ThemeController controller(std::move(store), nullptr);
    controller.setRepaintsWidgets(false);
    controller.boot();
    controller.choose(AppTheme::light);
    controller.choose(AppTheme::dark);
    // The write may still be under way when choose() returns; reading the file before this wait
    // could find the older word or no file.
    file->waitForWrites();
    EXPECT_EQ(readFile(path), "dark");
    EXPECT_FALSE(QFile::exists(path + ".new"));
    EXPECT_EQ(controller.choice(), AppTheme::dark);
}

TEST_F(ThemeControllerTest, SystemChoiceFollowsThePlatformOnceAttached)
{
    auto c = make(AppTheme::system, Brightness::dark);
    EXPECT_FALSE(c->palette().isLight());
    QSignalSpy notified(c.get(), &ThemeController::changed);
    QSignalSpy bumped(c.get(), &ThemeController::changesBumped);
    bool oldPaletteAtBump = false;
    // Samples the global palette while the signal is being delivered, which pins the order: the
    // counter moves first and the palette is swapped afterwards.
    QObject::connect(c.get(), &ThemeController::changesBumped, c.get(),
                     [&] { oldPaletteAtBump = !DozPalette::current().isLight(); });

    platform.set(Brightness::light);
    EXPECT_EQ(c->changes(), 1);
    EXPECT_EQ(bumped.count(), 1);
    EXPECT_TRUE(oldPaletteAtBump); // the cross-fade still sees the old palette
    EXPECT_EQ(notified.count(), 1);
    EXPECT_EQ(rebuilds, 1);
    EXPECT_TRUE(DozPalette::current().isLight());
    EXPECT_TRUE(c->lightSeen());

    platform.set(Brightness::dark);
    EXPECT_EQ(c->changes(), 2);
    EXPECT_TRUE(c->lightSeen()); // never goes back
}

TEST_F(ThemeControllerTest, ChoosingSystemOnAMatchingPlatformNotifiesWithoutAPaletteChange)
{
    // With nothing stored the controller starts dark. Choosing system on a dark platform changes
    // the choice but not the brightness, so it is stored and announced while the counter and
    // rebuilds stay at 0.
    auto c = make(std::nullopt, Brightness::dark);
    QSignalSpy notified(c.get(), &ThemeController::changed);
    c->choose(AppTheme::system);
    EXPECT_EQ(c->changes(), 0);
    EXPECT_EQ(rebuilds, 0);
    EXPECT_EQ(notified.count(), 1);
    EXPECT_EQ(memory->value, AppTheme::system);
}

TEST_F(ThemeControllerTest, FixedChoiceIgnoresThePlatform)
{
    auto c = make(AppTheme::light, Brightness::dark);
    QSignalSpy notified(c.get(), &ThemeController::changed);
    platform.set(Brightness::light);
    platform.set(Brightness::dark);
    EXPECT_EQ(c->changes(), 0);
    EXPECT_EQ(notified.count(), 0);
}

TEST_F(ThemeControllerTest, AdoptTakesOnlyANewKnownWord)
{
    auto c = make(AppTheme::light);
    QSignalSpy notified(c.get(), &ThemeController::changed);
    // Emptied by hand so that a write by adopt() shows up as a value. The three calls below are
    // refused for different reasons: already chosen, unknown word, wrong case.
    memory->value.reset();
    c->adopt("light");
    c->adopt("sepia");
    c->adopt("Dark");
    EXPECT_EQ(notified.count(), 0);
    EXPECT_FALSE(memory->value); // nothing written
    c->adopt(" dark ");
    EXPECT_EQ(c->choice(), AppTheme::dark);
    EXPECT_EQ(memory->value, AppTheme::dark);
    EXPECT_EQ(c->changes(), 1);
}

TEST_F(ThemeControllerTest, ThemesAreBuiltOncePerBrightness)
{
    auto c = make(AppTheme::dark);
    // Addresses are compared, not contents: getting the same one after a trip through light shows
    // that the dark theme was kept and not built again.
    const AppThemeData *first = &c->theme();
    EXPECT_EQ(first, &c->theme());
    c->choose(AppTheme::light);
    EXPECT_TRUE(c->theme().palette.isLight());
    c->choose(AppTheme::dark);
    EXPECT_EQ(first, &c->theme());
    EXPECT_EQ(c->themesBuilt(), 2);
}

TEST_F(ThemeControllerTest, PageChromeHearsEachBrightnessOnce)
{
    auto c = make(AppTheme::dark);
    QList<Brightness> painted;
    // The callback runs at once with the current brightness, which is the first "dark" in the
    // list. The system choice resolves to dark again and adds nothing; light adds the second
    // entry.
    followPageChrome(c.get(), [&](Brightness b) { painted << b; });
    c->choose(AppTheme::system); // notifies, same brightness
    c->choose(AppTheme::light);
    EXPECT_EQ(painted, (QList<Brightness>{Brightness::dark, Brightness::light}));
}
