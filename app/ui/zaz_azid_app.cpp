#include "ui/zaz_azid_app.h"

#include "appearance/theme_controller.h"
#include "appearance/theme_fade.h"
#include "state/state.h"
#include "ui/root_gate.h"
#include "ui/navigator.h"

#include <QApplication>
#include <QDialog>
#include <QMouseEvent>
#include <QShortcut>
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
    if (ThemeController *themes = state.themeController) {
        // The frame follows the theme; the cross-fade covers the switch.
        layout->addWidget(new ThemeFade(themes, _navigator, this));
        applyAppTheme(themes->theme());
        connect(themes, &ThemeController::changed, this, [themes] { applyAppTheme(themes->theme()); });
    } else {
        layout->addWidget(_navigator);
    }

    // Escape while a dialog is open goes to the dialog: it is a window of its own.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        if (!Navigator::popupRoute())
            _desktopBack();
    });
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
        if (press->button() == Qt::BackButton && ours && claimOverlayMouseBack(*press)) {
            _desktopBack();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ZazAzidApp::_desktopBack()
{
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
