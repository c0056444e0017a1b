#pragma once

#include "engine/engine.h"

#include <QMainWindow>
#include <QString>

class QAction;
#include <QRect>
#include <QSize>

namespace doz::host {

// The one main window. Its set-up registers the plug-ins and binds the channel
// service to the engine, keeping the size and place it was given.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // Small enough for half a laptop screen, large enough that the sign-in card and later
    // screens keep their content without a sideways scroll bar.
    static constexpr QSize kMinimumSize{400, 560};
    static constexpr QSize kStartSize{1100, 720};

    explicit MainWindow(QWidget *parent = nullptr);
    // The views go first, while the window still stands: hiding the window reports to the state,
    // and no view may be listening then.
    ~MainWindow() override;

    // The brand mark at the sizes desktops ask for.
    static QIcon appIcon();
    // The start size within a screen's available area (the whole start size when unknown).
    static QSize startSize(const QRect &available);

    void setUp(engine::Engine &engine);
    // The menu bar anew in a language ("en" English, else Vietnamese).
    void buildMenu(const QString &language);

signals:
    // Ctrl+Q.
    void quitRequested();

private:
    QAction *_quit = nullptr;
};

} // namespace doz::host
