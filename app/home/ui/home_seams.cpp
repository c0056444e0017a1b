#include "home/ui/home_seams.h"

#include "appearance/doz_palette.h"
#include "parts/ui/home_parts.h"
#include "l10n/l10n.h"
#include "state/accounts_state.h"
#include "state/notify_state.h"
#include "state/state.h"
#include "storage/ui/storage_panel.h"
#include "widgets/controls/buttons.h"

#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace doz {

QWidget *settingsPanel(AppState &state, const QList<const SettingsSection *> &sections, bool)
{
    auto *screen = new QWidget;
    screen->setObjectName(QStringLiteral("settings-screen"));
    screen->setAutoFillBackground(true);
    auto *outer = new QVBoxLayout(screen);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(screen);
    scroll->setObjectName(QStringLiteral("settings-scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto *body = new QWidget;
    body->setAutoFillBackground(false);
    scroll->setWidget(body);
    scroll->viewport()->setAutoFillBackground(false);
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(24, 24, 24, 24);
    auto *title = new QLabel(doz::tr("Cài đặt"), body);
    QFont font = title->font();
    font.setPixelSize(22);
    font.setWeight(QFont::DemiBold);
    title->setFont(font);
    followPaletteRole(title, &DozPalette::text);
    column->addWidget(title);
    for (const SettingsSection *section : sections)
        if (QWidget *shown = section->section(state, body))
            column->addWidget(shown);
    column->addStretch(1);
    return screen;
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
