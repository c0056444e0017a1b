#include "home/ui/home_seams.h"

#include "appearance/doz_palette.h"
#include "l10n/l10n.h"
#include "state/accounts_state.h"
#include "state/state.h"
#include "widgets/controls/buttons.h"

#include <QLabel>
#include <QVBoxLayout>

namespace doz {

namespace {

// The settings until their screen lands: the title and nothing to change.
QWidget *plainSettings(AppState &, bool)
{
    auto *screen = new QWidget;
    screen->setObjectName(QStringLiteral("settings-screen"));
    screen->setAutoFillBackground(true);
    auto *column = new QVBoxLayout(screen);
    column->setContentsMargins(24, 24, 24, 24);
    auto *title = new QLabel(doz::tr("Cài đặt"), screen);
    QFont font = title->font();
    font.setPixelSize(22);
    font.setWeight(QFont::DemiBold);
    title->setFont(font);
    followPaletteRole(title, &DozPalette::text);
    column->addWidget(title);
    column->addStretch(1);
    return screen;
}

} // namespace

std::function<QWidget *(AppState &, bool)> HomeSeams::settingsScreen = plainSettings;
std::function<QWidget *(AppState &, qint64, std::function<void()>)> HomeSeams::callPeerCard;

// The desktop's notification permission is not bound yet: nothing asks.
std::function<bool(AppState &)> HomeSeams::askPush = [](AppState &) { return false; };
std::function<bool(AppState &)> HomeSeams::askNotifications = [](AppState &) { return false; };
std::function<QCoro::Task<>(AppState &, bool)> HomeSeams::allowPush = [](AppState &, bool) -> QCoro::Task<> {
    co_return;
};
std::function<QCoro::Task<>(AppState &, bool)> HomeSeams::allowNotify = [](AppState &, bool) -> QCoro::Task<> {
    co_return;
};

std::function<bool(AppState &)> HomeSeams::offerQuick = [](AppState &state) { return state.accounts().offerQuick(); };
std::function<QCoro::Task<>(QWidget *, AppState &)> HomeSeams::offerQuickSheet =
    [](QWidget *, AppState &) -> QCoro::Task<> { co_return; };

} // namespace doz
