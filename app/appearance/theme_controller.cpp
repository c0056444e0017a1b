#include "appearance/theme_controller.h"

#include "base/app_paths.h"
#include "base/safe_file.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QFile>
#include <QWidget>

namespace doz {

QString storedWord(AppTheme theme)
{
    switch (theme) {
    case AppTheme::dark:
        return QStringLiteral("dark");
    case AppTheme::light:
        return QStringLiteral("light");
    case AppTheme::system:
        return QStringLiteral("system");
    }
    return QStringLiteral("dark");
}

std::optional<AppTheme> parseStored(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    const QString word = text->trimmed();
    for (AppTheme t : {AppTheme::dark, AppTheme::light, AppTheme::system}) {
        if (word == storedWord(t))
            return t;
    }
    return std::nullopt;
}

ThemeStore::~ThemeStore() = default;

FileThemeStore::FileThemeStore(QString file) : m_file(std::move(file)), m_writes(std::make_unique<FileWriteChain>())
{
}

FileThemeStore::~FileThemeStore()
{
    m_writes->waitForIdle();
}

std::optional<AppTheme> FileThemeStore::readSync()
{
    QFile f(m_file);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return parseStored(QString::fromUtf8(f.readAll()));
}

void FileThemeStore::waitForWrites()
{
    m_writes->waitForIdle();
}

QCoro::Task<> FileThemeStore::write(AppTheme theme)
{
    // The chain runs writes strictly in order on its own thread; a failed one is dropped and the
    // next starts from scratch (a stale ".new" is simply overwritten).
    auto step = m_writes->write(m_file, storedWord(theme).toUtf8(), QStringLiteral(".new"));
    co_await step;
}

QCoro::Task<> MemoryThemeStore::write(AppTheme theme)
{
    value = theme;
    co_return;
}

QString themeFile()
{
    return appSupportDir() + QStringLiteral("/appearance");
}

std::unique_ptr<ThemeStore> themeStore()
{
    if (qEnvironmentVariableIsSet("DOZ_THEME_IN_MEMORY"))
        return std::make_unique<MemoryThemeStore>();
    return std::make_unique<FileThemeStore>(themeFile());
}

// ---- platform brightness

namespace {
const char kPortalPath[] = "/org/freedesktop/portal/desktop";
const char kSettings[] = "org.freedesktop.portal.Settings";
const char kAppearance[] = "org.freedesktop.appearance";
const char kColorScheme[] = "color-scheme";

// 1 asks for dark, 2 for light, 0 states no preference.
std::optional<Brightness> fromScheme(const QVariant &value)
{
    QVariant v = value;
    while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>())
        v = v.value<QDBusVariant>().variant();
    bool ok = false;
    const uint scheme = v.toUInt(&ok);
    if (!ok)
        return std::nullopt;
    if (scheme == 2)
        return Brightness::light;
    return Brightness::dark;
}
} // namespace

PortalBrightness::PortalBrightness(QObject *parent, const QString &service) : PlatformBrightness(parent)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage read = QDBusMessage::createMethodCall(service, QLatin1String(kPortalPath),
                                                       QLatin1String(kSettings), QStringLiteral("Read"));
    read << QLatin1String(kAppearance) << QLatin1String(kColorScheme);
    // Read before the first frame; a portal that does not answer quickly counts as absent.
    const QDBusMessage reply = bus.call(read, QDBus::Block, 500);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
        if (auto b = fromScheme(reply.arguments().constFirst())) {
            m_present = true;
            m_brightness = *b;
        }
    }
    bus.connect(service, QLatin1String(kPortalPath), QLatin1String(kSettings),
                QStringLiteral("SettingChanged"), this,
                SLOT(onSettingChanged(QString, QString, QDBusVariant)));
}

void PortalBrightness::onSettingChanged(const QString &ns, const QString &key, const QDBusVariant &value)
{
    if (ns != QLatin1String(kAppearance) || key != QLatin1String(kColorScheme))
        return;
    const auto b = fromScheme(value.variant());
    if (!b || *b == m_brightness)
        return;
    m_present = true;
    m_brightness = *b;
    emit changed();
}

// ---- controller

ThemeController::ThemeController(std::unique_ptr<ThemeStore> store, PlatformBrightness *platform, QObject *parent)
    : QObject(parent), rebuildAll(&rebuildAllElements), m_store(std::move(store)), m_platform(platform)
{
}

ThemeController::~ThemeController() = default;

const DozPalette &ThemeController::pick() const
{
    const Brightness platform = m_platform ? m_platform->brightness() : Brightness::dark;
    switch (m_choice) {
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
    m_choice = m_store->readSync().value_or(AppTheme::dark);
    m_palette = pick();
    m_lightSeen = m_palette.isLight();
    DozPalette::setCurrent(m_palette);
}

void ThemeController::attach()
{
    if (m_attached)
        return;
    m_attached = true;
    if (m_platform)
        connect(m_platform, &PlatformBrightness::changed, this, &ThemeController::didChangePlatformBrightness);
}

const AppThemeData &ThemeController::theme()
{
    auto it = m_themes.find(m_palette.brightness);
    if (it == m_themes.end())
        it = m_themes.emplace(m_palette.brightness, buildAppTheme(m_palette)).first;
    return it->second;
}

void ThemeController::choose(AppTheme theme)
{
    // Not awaited: the chain keeps the order, and the choice is in force in memory already.
    std::erase_if(m_writes, [](const QCoro::Task<> &t) { return t.isReady(); });
    m_writes.push_back(m_store->write(theme));
    const AppTheme old = m_choice;
    m_choice = theme;
    if (!apply() && theme != old)
        emit changed();
}

void ThemeController::adopt(const QString &word)
{
    const auto theme = parseStored(word);
    if (theme && *theme != m_choice)
        choose(*theme);
}

void ThemeController::didChangePlatformBrightness()
{
    if (m_choice == AppTheme::system)
        apply();
}

bool ThemeController::apply()
{
    const DozPalette &next = pick();
    if (next == m_palette)
        return false;
    ++m_changes;
    emit changesBumped(m_changes); // the cross-fade grabs the old frame here
    m_palette = next;
    if (m_palette.isLight())
        m_lightSeen = true;
    DozPalette::setCurrent(m_palette);
    emit changed();
    if (rebuildAll)
        rebuildAll();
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
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget *top : windows) {
        const auto children = top->findChildren<QWidget *>();
        for (QWidget *w : children)
            w->update();
        top->update();
    }
}

} // namespace doz
