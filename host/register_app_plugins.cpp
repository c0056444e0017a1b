/*
 * One static table drives both functions: appPluginOrder lists its keys, and RegisterAppPlugins
 * walks it in the same order against the engine's registry, so the two cannot disagree.
 */
#include "host/register_app_plugins.h"

#include "host/window_manager.h"
#include "platform/system_tray.h"

#include <functional>
#include <memory>

#include <QWidget>

namespace doz::host {

namespace {

using Factory = std::function<std::shared_ptr<engine::Plugin>(QWidget *mainWindow)>;

struct Row {
    // Only the pointer is kept, so the text must outlive the table, as a literal does.
    const char *key;
    Factory make; // empty: nothing serves the role yet
};

const std::vector<Row> &rows()
{
    // Built on the first call and then shared. Moving a row changes the registration order.
    static const std::vector<Row> table{
        {"audio_session", {}},
        {"connectivity", {}},
        {"file_drop", {}},
        {"multi_window", {}},
        {"device_info", {}},
        {"file_picker", {}},
        {"file_selector", {}},
        {"secure_storage", {}},
        {"webrtc", {}},
        {"gallery_saver", {}},
        {"media_room", {}},
        {"media_player_libs", {}}, // asked for, and nothing registers with it
        {"video_output", {}},
        {"barcode_scanner", {}},
        {"package_info", {}},
        {"clipboard", {}},
        {"photo_library", {}},
        {"recorder", {}},
        {"screen_info", {}},
        {"share", {}},
        {"tray", [](QWidget *) { return std::make_shared<platform::SystemTray>(); }},
        {"url_launcher", {}},
        {"wake_lock", {}},
        {"window_manager", [](QWidget *window) { return std::make_shared<WindowManager>(window); }},
    };
    return table;
}

} // namespace

QStringList appPluginOrder()
{
    QStringList keys;
    for (const Row &row : rows())
        keys.append(QString::fromLatin1(row.key));
    return keys;
}

void RegisterAppPlugins(engine::PluginRegistry &registry, QWidget *mainWindow)
{
    for (const Row &row : rows()) {
        auto registrar = registry.registrarFor(QString::fromLatin1(row.key));
        // An empty factory would throw when called, so such a row stops at its registrar. The
        // "tray" factory ignores the window; "window_manager" is built on it.
        if (row.make)
            registrar.add(row.make(mainWindow));
    }
}

} // namespace doz::host
