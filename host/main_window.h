#pragma once

#include "desktop/ui/window_size.h"

#include <QMainWindow>
#include <QSize>

class QAction;

namespace doz::host {

// The program's one window. It is made and shown by the launcher, before the App is loaded, so it
// needs nothing of Qt but its widgets; the App's set-up (icon, plug-ins, menu bar) comes after the
// first frame (window_set_up.h).
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // Small enough for half a laptop screen, large enough that the sign-in card and later
    // screens keep their content without a sideways scroll bar.
    static constexpr QSize kMinimumSize = kWindowMinimumSize;
    static constexpr QSize kStartSize{1100, 720};

    explicit MainWindow(QWidget *parent = nullptr);
    // The views go first, while the window still stands: hiding the window reports to the state,
    // and no view may be listening then.
    ~MainWindow() override;

    // The start size within a screen's available area (the whole start size when unknown).
    static QSize startSize(const QRect &available);

    // Ctrl+Q's action, which the menu bar shows too.
    QAction *quitAction() const { return _quit; }

signals:
    // Ctrl+Q.
    void quitRequested();

private:
    QAction *_quit = nullptr;
};

} // namespace doz::host
