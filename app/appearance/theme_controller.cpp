#include "appearance/theme_controller.h"

#include "appearance/portal_scheme.h"
#include "appearance/wallpapers.h"
#include "base/app_paths.h"
#include "base/safe_file.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QEvent>
#include <QFile>
#include <QList>
#include <QPointer>
#include <QWidget>

namespace doz {

ThemeStore::~ThemeStore() = default;

FileThemeStore::FileThemeStore(QString file) : _file(std::move(file)), _writes(std::make_unique<FileWriteChain>()) {}

FileThemeStore::~FileThemeStore()
{
    _writes->waitForIdle();
}

std::optional<AppTheme> FileThemeStore::readSync()
{
    QFile f(_file);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return parseStored(QString::fromUtf8(f.readAll()));
}

void FileThemeStore::waitForWrites()
{
    _writes->waitForIdle();
}

QCoro::Task<> FileThemeStore::write(AppTheme theme)
{
    // The chain runs writes strictly in order on its own thread; a failed one is dropped and the
    // next starts from scratch (a stale ".new" is simply overwritten).
    auto step = _writes->write(_file, storedWord(theme).toUtf8(), QStringLiteral(".new"));
    co_await step;
}

QCoro::Task<> MemoryThemeStore::write(AppTheme theme)
{
    value = theme;
    co_return;
}

QString themeFile()
{
    return themeFileIn(appSupportDir());
}

std::unique_ptr<ThemeStore> themeStore()
{
    if (qEnvironmentVariableIsSet("DOZ_THEME_IN_MEMORY"))
        return std::make_unique<MemoryThemeStore>();
    return std::make_unique<FileThemeStore>(themeFile());
}

// ---- platform brightness

namespace {
std::optional<Brightness> brightnessOf(std::optional<bool> light)
{
    if (!light)
        return std::nullopt;
    return *light ? Brightness::light : Brightness::dark;
}
} // namespace

PortalBrightness::PortalBrightness(QObject *parent, const QString &service) : PlatformBrightness(parent)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // Read before the first screen; a portal that does not answer quickly counts as absent.
    if (auto b = brightnessOf(portal::readSchemeIsLight(bus, service, 500))) {
        _present = true;
        _brightness = *b;
    }
    bus.connect(service, QLatin1String(portal::kPath), QLatin1String(portal::kSettings),
                QStringLiteral("SettingChanged"), this, SLOT(onSettingChanged(QString, QString, QDBusVariant)));
}

void PortalBrightness::onSettingChanged(const QString &ns, const QString &key, const QDBusVariant &value)
{
    if (ns != QLatin1String(portal::kAppearance) || key != QLatin1String(portal::kColorScheme))
        return;
    const auto b = brightnessOf(portal::schemeIsLight(value.variant()));
    if (!b || *b == _brightness)
        return;
    _present = true;
    _brightness = *b;
    emit changed();
}

// ---- controller

ThemeController::ThemeController(std::unique_ptr<ThemeStore> store, PlatformBrightness *platform, QObject *parent)
    : QObject(parent), _store(std::move(store)), _platform(platform)
{
}

ThemeController::~ThemeController() = default;

const DozPalette &ThemeController::pick() const
{
    const Brightness platform = _platform ? _platform->brightness() : Brightness::dark;
    switch (_choice) {
    case AppTheme::dark:
        return DozPalette::dark();
    case AppTheme::light:
        return DozPalette::light();
    case AppTheme::system:
        return platform == Brightness::light ? DozPalette::light() : DozPalette::dark();
    }
    return DozPalette::dark();
}

void ThemeController::boot()
{
    _choice = _store->readSync().value_or(AppTheme::dark);
    _palette = pick();
    _lightSeen = _palette.isLight();
    DozPalette::setCurrent(_palette);
}

void ThemeController::attach()
{
    if (_attached)
        return;
    _attached = true;
    if (_platform)
        connect(_platform, &PlatformBrightness::changed, this, &ThemeController::didChangePlatformBrightness);
}

const AppThemeData &ThemeController::theme()
{
    auto it = _themes.find(_palette.brightness);
    if (it == _themes.end())
        it = _themes.emplace(_palette.brightness, buildAppTheme(_palette)).first;
    return it->second;
}

void ThemeController::choose(AppTheme theme)
{
    // Not awaited: the chain keeps the order, and the choice is in force in memory already.
    std::erase_if(_writes, [](const QCoro::Task<> &t) { return t.isReady(); });
    _writes.push_back(_store->write(theme));
    const AppTheme old = _choice;
    _choice = theme;
    if (!apply() && theme != old)
        emit changed();
}

void ThemeController::adopt(const QString &word)
{
    const auto theme = parseStored(word);
    if (theme && *theme != _choice)
        choose(*theme);
}

bool ThemeController::lightPalette() const
{
    return DozPalette::current().isLight();
}

QString ThemeController::wallpaperId(const QString &id) const
{
    return wallpaperFor(id).id;
}

void ThemeController::didChangePlatformBrightness()
{
    if (_choice == AppTheme::system)
        apply();
}

bool ThemeController::apply()
{
    const DozPalette &next = pick();
    if (next == _palette)
        return false;
    ++_changes;
    emit changesBumped(_changes); // the cross-fade grabs the old frame here
    _palette = next;
    if (_palette.isLight())
        _lightSeen = true;
    DozPalette::setCurrent(_palette);
    emit changed();
    if (_repaintsWidgets)
        rebuildAllElements();
    emit rebuilt();
    return true;
}

void followPageChrome(ThemeController *controller, std::function<void(Brightness)> paint)
{
    auto last = std::make_shared<std::optional<Brightness>>();
    auto handOn = [controller, paint, last] {
        const Brightness now = controller->palette().brightness;
        if (*last == now)
            return;
        *last = now;
        if (paint)
            paint(now);
    };
    handOn();
    QObject::connect(controller, &ThemeController::changed, controller, handOn);
}

void rebuildAllElements()
{
    // Parts that took colours in once (a style sheet, a label's palette, a cached row picture) hear
    // of the switch through a palette change, even those whose own palette did not move; every
    // part is then painted again from the palette in force. A handler may rebuild its children, so
    // the walk holds its widgets weakly.
    QList<QPointer<QWidget>> widgets;
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget *top : windows) {
        widgets.append(top);
        const auto children = top->findChildren<QWidget *>();
        for (QWidget *w : children)
            widgets.append(w);
    }
    for (const QPointer<QWidget> &w : std::as_const(widgets)) {
        if (!w)
            continue;
        QEvent change(QEvent::PaletteChange);
        QCoreApplication::sendEvent(w, &change);
        if (w)
            w->update();
    }
}

} // namespace doz
