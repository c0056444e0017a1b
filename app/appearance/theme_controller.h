#pragma once

#include "appearance/app_theme_data.h"
#include "appearance/doz_palette.h"
#include "state/appearance_link.h"

#include <QDBusVariant>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace doz {

class FileWriteChain;

// Where the choice is kept on this device.
class ThemeStore {
public:
    virtual ~ThemeStore();
    virtual std::optional<AppTheme> readSync() = 0;
    // Completes when the write is over; never fails.
    virtual QCoro::Task<> write(AppTheme theme) = 0;
};

// The one-word file, written through ".new" then renamed; writes run one after another in the
// order asked, so the file always ends with the last choice.
class FileThemeStore final : public ThemeStore {
public:
    explicit FileThemeStore(QString file);
    ~FileThemeStore() override;
    std::optional<AppTheme> readSync() override;
    QCoro::Task<> write(AppTheme theme) override;
    const QString &file() const { return _file; }
    // Blocks until every queued write is on disk (quit, tests).
    void waitForWrites();

private:
    QString _file;
    std::unique_ptr<FileWriteChain> _writes;
};

class MemoryThemeStore final : public ThemeStore {
public:
    std::optional<AppTheme> readSync() override { return value; }
    QCoro::Task<> write(AppTheme theme) override;
    std::optional<AppTheme> value;
};

// The file "appearance" in the application-support folder.
QString themeFile();
// A memory store when DOZ_THEME_IN_MEMORY is set (test runs), else the file store.
std::unique_ptr<ThemeStore> themeStore();

// The platform's light or dark mode.
class PlatformBrightness : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual Brightness brightness() const = 0;
signals:
    void changed();
};

// Reads the desktop portal's "color-scheme" setting over D-Bus and follows its changes. Without
// a portal (or with no preference) the platform counts as dark, the application's default.
class PortalBrightness final : public PlatformBrightness {
    Q_OBJECT
public:
    // service: the bus name of the portal (tests give their own stand-in's).
    explicit PortalBrightness(QObject *parent = nullptr,
                              const QString &service = QStringLiteral("org.freedesktop.portal.Desktop"));
    Brightness brightness() const override { return _brightness; }
    bool portalPresent() const { return _present; }

private slots:
    void onSettingChanged(const QString &ns, const QString &key, const QDBusVariant &value);

private:
    Brightness _brightness = Brightness::dark;
    bool _present = false;
};

// A brightness a test or the host sets by hand.
class FixedBrightness final : public PlatformBrightness {
    Q_OBJECT
public:
    explicit FixedBrightness(Brightness b = Brightness::dark, QObject *parent = nullptr)
        : PlatformBrightness(parent), _brightness(b)
    {
    }
    Brightness brightness() const override { return _brightness; }
    void set(Brightness b)
    {
        if (b == _brightness)
            return;
        _brightness = b;
        emit changed();
    }

private:
    Brightness _brightness;
};

// Holds the appearance in force, keeps DozPalette::current() in step, and tells its listeners.
// A palette change bumps `changes` first (the cross-fade grabs the old frame then), sets the
// palette, notifies, then marks every widget for repaint. It is the state object's link to the
// appearance, which keeps the choice in step with the account's settings.
class ThemeController : public QObject, public AppearanceLink {
    Q_OBJECT
public:
    ThemeController(std::unique_ptr<ThemeStore> store, PlatformBrightness *platform, QObject *parent = nullptr);
    ~ThemeController() override;

    // Before the first frame: the stored choice and its palette, without notifying.
    void boot();
    // Starts following the platform's brightness; a second call does nothing.
    void attach();

    AppTheme choice() const override { return _choice; }
    const DozPalette &palette() const { return _palette; }
    int changes() const { return _changes; }
    bool lightSeen() const { return _lightSeen; }
    bool attached() const { return _attached; }
    ThemeStore &store() { return *_store; }

    // The stock-control theme for the palette in force, built once per brightness.
    const AppThemeData &theme();
    int themesBuilt() const { return int(_themes.size()); }

    // The user's choice (written to the device at once, not awaited).
    void choose(AppTheme theme) override;
    // A stored word from the account's settings; an unknown word or the current choice does nothing.
    void adopt(const QString &word) override;
    // DozPalette::current() is light.
    bool lightPalette() const override;
    // wallpaperFor(id)'s id.
    QString wallpaperId(const QString &id) const override;
    void didChangePlatformBrightness();

    // Whether a palette change marks every widget for repaint (on unless a test without
    // windows turns it off).
    void setRepaintsWidgets(bool on) { _repaintsWidgets = on; }

signals:
    // The change counter moved (one per palette change), before the palette is set.
    void changesBumped(int changes);
    // Anything changed: the palette or the choice shown.
    void changed();
    // A palette change has been handed to every widget.
    void rebuilt();

private:
    bool _repaintsWidgets = true;
    const DozPalette &pick() const;
    bool apply();

    std::unique_ptr<ThemeStore> _store;
    QPointer<PlatformBrightness> _platform;
    int _changes = 0;
    AppTheme _choice = AppTheme::dark;
    DozPalette _palette = DozPalette::dark();
    std::map<Brightness, AppThemeData> _themes;
    bool _lightSeen = false;
    bool _attached = false;
    std::vector<QCoro::Task<>> _writes; // running writes, kept until they finish
};

// Hands each new palette brightness to paint, at once and whenever it changes. On this desktop
// the page behind the application needs no painting (the window's own brightness is set by the
// desktop integration), so paint does nothing unless a caller gives one.
void followPageChrome(ThemeController *controller, std::function<void(Brightness)> paint = {});

// Marks every widget of every window for repaint, so parts that read DozPalette::current()
// directly pick up the new colours.
void rebuildAllElements();

} // namespace doz
