#pragma once

#include "engine/engine.h"

#include <QMainWindow>

namespace doz::host {

// The one main window. Its set-up registers the plug-ins and binds the channel
// service to the engine, keeping the size and place it was given.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);

    void setUp(engine::Engine &engine);

signals:
    // Ctrl+Q.
    void quitRequested();
};

} // namespace doz::host
