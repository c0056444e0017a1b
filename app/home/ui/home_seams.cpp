#include "home/ui/home_seams.h"

#include "parts/ui/home_parts.h"
#include "screens/settings/settings_screen.h"
#include "state/accounts_state.h"
#include "state/notify_state.h"
#include "state/state.h"
#include "storage/ui/storage_panel.h"

namespace doz {

QWidget *settingsPanel(AppState &state, const QList<const SettingsSection *> &sections, bool inPanel)
{
    return new SettingsScreen(state, inPanel, sections);
}

PanelBuilder settingsBuilder(AppState &state, QList<const SettingsSection *> sections)
{
    AppState *app = &state;
    return [app, sections = std::move(sections)](bool inPanel) {
        QWidget *screen = settingsPanel(*app, sections, inPanel);
        setPanelKind(screen, PanelKind::settings);
        hostStorageScreens(screen);
        return screen;
    };
}

// There is no push service on the desktop: only the desktop's notification question is asked.
bool HomeFeatures::askPush(AppState &)
{
    return false;
}

bool HomeFeatures::askNotifications(AppState &state)
{
    return state.notifications().askNotify();
}

QCoro::Task<> HomeFeatures::allowPush(AppState &, bool)
{
    co_return;
}

QCoro::Task<> HomeFeatures::allowNotify(AppState &state, bool allow)
{
    auto answering = state.notifications().allowNotify(allow);
    co_await answering;
}

bool HomeFeatures::offerQuick(AppState &state)
{
    return state.accounts().offerQuick();
}

QCoro::Task<> HomeFeatures::offerQuickSheet(QWidget *, AppState &)
{
    co_return;
}

HomeFeatures &HomeFeatures::plain()
{
    static HomeFeatures answers;
    return answers;
}

} // namespace doz
