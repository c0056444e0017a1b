/*
 * Chooses between the brand screen, the sign-in screen and the home screen from the state's
 * session. Each change signal takes a fresh record of the session and compares it with the stored
 * one; a difference swaps the whole face for a new widget.
 */
#include "ui/root_gate.h"

#include "l10n/l10n.h"
#include "accounts/ui/auth_screen.h"
#include "home/ui/home_screen.h"
#include "state/state.h"
#include "models/user_settings.h"
#include "state/prefs_state.h"
#include "state/session_state.h"
#include "widgets/controls/brand_mark.h"
#include "widgets/controls/buttons.h"

#include <QLabel>
#include <QVBoxLayout>

namespace doz {

RootGate::RootGate(AppState &state, const HomeParts &home, QWidget *parent)
    : QWidget(parent), _state(state), _home(home)
{
    setObjectName(QStringLiteral("gate"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    _shown = _now();
    build();
    connect(&_state, &AppState::changed, this, &RootGate::_changed);
}

// Holds just the values that call for a new face. A user whose id stays 5 while other details
// change gives an equal record and keeps the screen; another language differs, so the texts are
// built again.
RootGate::Shown RootGate::_now() const
{
    const auto &user = _state.user();
    return {_state.session().booting, _state.session().restoredOffline(),
            user ? std::optional<qint64>(user->id) : std::nullopt, _state.preferences().settings().language};
}

void RootGate::_changed()
{
    Shown now = _now();
    if (now == _shown)
        return;
    _shown = std::move(now);
    build();
}

void RootGate::build()
{
    QWidget *next = nullptr;
    if (!_state.session().booting && !_state.session().restoredOffline())
        next = _state.user() ? static_cast<QWidget *>(new HomeScreen(_state, _home)) : new AuthScreen(_state);
    else
        next = brandScreen();
    if (_face) {
        // The old face leaves the layout now but is deleted from the event loop, since the change
        // may have been signalled from code still running inside it.
        layout()->removeWidget(_face);
        _face->deleteLater();
    }
    _face = next;
    _face->setParent(this);
    layout()->addWidget(_face);
    // setParent() hides a widget, so it has to be shown again.
    _face->show();
    ++_builds;
}

// Returns a page without a parent; build() adopts it.
QWidget *RootGate::brandScreen()
{
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("gate-brand"));
    page->setAutoFillBackground(true);
    page->setBackgroundRole(QPalette::Window);
    auto *outer = new QVBoxLayout(page);
    outer->addStretch(1);

    auto *mark = new BrandMark(72, page);
    mark->setObjectName(QStringLiteral("brand-mark"));
    mark->setAccessibleHidden(true); // the line below says what is going on
    outer->addWidget(mark, 0, Qt::AlignHCenter);
    outer->addSpacing(16);

    auto *text = new QLabel(doz::tr("Đang kết nối lại…"), page);
    text->setObjectName(QStringLiteral("gate-reconnecting"));
    text->setAlignment(Qt::AlignCenter);
    followPaletteRole(text, &DozPalette::muted);
    outer->addWidget(text, 0, Qt::AlignHCenter);
    outer->addStretch(1);
    return page;
}

} // namespace doz
