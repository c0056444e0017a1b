#pragma once

#include <QString>
#include <QWidget>

#include <functional>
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

    // Makers of the two screens under the gate.
    using ScreenMaker = std::function<QWidget *(AppState &state)>;
    static ScreenMaker authScreen;
    static ScreenMaker homeScreen;

    explicit RootGate(AppState &state, QWidget *parent = nullptr);

    QWidget *face() const { return _face; }
    int builds() const { return _builds; }
    const Shown &shown() const { return _shown; }

private:
    Shown _now() const;
    void _changed();
    void build();
    QWidget *brandScreen();

    AppState &_state;
    Shown _shown;
    QWidget *_face = nullptr;
    int _builds = 0;
};

} // namespace doz
