#include "ui/zaz_azid_app.h"

#include "appearance/theme_controller.h"
#include "appearance/theme_fade.h"
#include "state/state.h"
#include "ui/root_gate.h"
#include "ui/navigator.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/menu_guard.h"
#include "widgets/controls/swipe_route.h"

#include <QApplication>
#include <QDialog>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace doz {

namespace {

struct LastPress {
    quint64 timestamp = 0;
    QPointF position;
    bool any = false;
};

} // namespace

bool claimOverlayMouseBack(const QMouseEvent &press)
{
    static LastPress last;
    // A press reaches every layer with the same time stamp and screen position.
    if (last.any && last.timestamp == press.timestamp() && last.position == press.globalPosition())
        return false;
    last = {press.timestamp(), press.globalPosition(), true};
    return true;
}

ZazAzidApp::ZazAzidApp(AppState &state, QWidget *parent) : QWidget(parent), state(state)
{
    setObjectName(QStringLiteral("app"));
    setWindowTitle(QStringLiteral("DOZ Chat"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _navigator = new Navigator;
    _gate = new RootGate(state);
    _navigator->push(_gate);
    closeOpenMenus = [] { return MenuGuard::closeOpenMenus(); };

    // Escape that no focused control, menu or dialog used comes here last and goes back. While a
    // dialog or menu is on top the key is left to it: Escape closes the dialog, never the page.
    _back = new DesktopBackNavigation(_navigator, {.onBack = [this] { _desktopBack(); },
                                                   .attachToHost = {},
                                                   .hostBusy = {},
                                                   .escapeBusy = [] { return escapeBusy(); }});
    if (ThemeController *themes = state.themeController) {
        // The frame follows the theme; the cross-fade covers the switch.
        layout->addWidget(new ThemeFade(themes, _back, this));
        applyAppTheme(themes->theme());
        connect(themes, &ThemeController::changed, this, [themes] { applyAppTheme(themes->theme()); });
    } else {
        layout->addWidget(_back);
    }
    qApp->installEventFilter(this);
}

ZazAzidApp::~ZazAzidApp()
{
    qApp->removeEventFilter(this);
}

bool ZazAzidApp::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseButtonPress) {
        auto *press = static_cast<QMouseEvent *>(event);
        auto *widget = qobject_cast<QWidget *>(watched);
        const bool ours = widget && (widget->window() == window() || widget->window() == Navigator::popupRoute());
        // DesktopBackNavigation sees only the presses nothing below it took; this filter sees
        // every press of the window, dialogs included, and claims each press once.
        if (press->button() == Qt::BackButton && ours && claimOverlayMouseBack(*press)) {
            _desktopBack();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

bool ZazAzidApp::escapeBusy()
{
    return popupOnTop() || Navigator::popupRoute();
}

void ZazAzidApp::_desktopBack()
{
    // The mouse's back button on a dialog dismisses the dialog (no answer) and nothing else.
    if (QWidget *popup = topPopup()) {
        QMetaObject::invokeMethod(popup, "dismiss");
        return;
    }
    if (QWidget *popup = Navigator::popupRoute()) {
        if (auto *dialog = qobject_cast<QDialog *>(popup))
            dialog->reject();
        else
            popup->close();
        return;
    }
    if (closeOpenMenus && closeOpenMenus())
        return;
    if (voiceChatShownInFull && voiceChatShownInFull()) {
        if (minimiseVoiceChat)
            minimiseVoiceChat();
        return;
    }
    _navigator->maybePop();
}

} // namespace doz
