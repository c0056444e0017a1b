#include "app/main.h"
#include "engine/engine.h"

#include <QApplication>
#include <QMainWindow>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("DOZ Chat"));
    QApplication::setOrganizationName(QStringLiteral("doz-chat"));
    QApplication::setDesktopFileName(QStringLiteral("doz-chat"));
    app.setQuitOnLastWindowClosed(false);

    doz::engine::Messenger messenger;
    doz::engine::PluginRegistry registry;
    doz::engine::Engine engine{&messenger, &registry};

    QMainWindow window;
    window.setObjectName(QStringLiteral("main-window"));
    window.setWindowTitle(QStringLiteral("DOZ Chat"));
    window.resize(1100, 720);

    doz::appMain(engine, &window);
    window.show();
    QObject::connect(&app, &QGuiApplication::lastWindowClosed, &app, &QCoreApplication::quit);
    return app.exec();
}
