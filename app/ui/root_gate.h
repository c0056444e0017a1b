#pragma once

#include "parts/ui/home_parts.h"

#include <QString>
#include <QWidget>

#include <optional>

namespace doz {

class AppState;

// The first route: what the window shows for the state object's session. The brand mark and
// "Đang kết nối lại…" while booting or restored offline, else the sign-in screen when nobody is
// signed in, else the home screen. Rebuilt only when that record changes.
class RootGate : public QWidget {
    Q_OBJECT
public:
    // The record the gate was last built for.
    struct Shown {
        bool booting = false;
        bool restoredOffline = false;
        std::optional<qint64> userId;
        QString language;
        bool operator==(const Shown &) const = default;
    };

    // home: what the features add to the home screen (kept alive by the caller).
    explicit RootGate(AppState &state, const HomeParts &home = HomeParts::none(), QWidget *parent = nullptr);

    QWidget *face() const { return _face; }
    int builds() const { return _builds; }
    const Shown &shown() const { return _shown; }

private:
    Shown _now() const;
    void _changed();
    void build();
    QWidget *brandScreen();

    AppState &_state;
    const HomeParts &_home;
    Shown _shown;
    QWidget *_face = nullptr;
    int _builds = 0;
};

} // namespace doz
