#include "host/app_module.h"

#include "host/main_window.h"

#include <QCoreApplication>
#include <QLibrary>
#include <QMessageBox>

#include <cstdio>
#include <memory>

namespace doz::host {

int runAppModule(MainWindow *window)
{
    std::unique_ptr<MainWindow> owned(window);
    // Beside the program itself, never from a search path.
    QLibrary library(QCoreApplication::applicationDirPath() + QStringLiteral("/libdoz-chat-app.so"));
    auto *run = library.load() ? reinterpret_cast<DozChatRun *>(library.resolve(kDozChatRunName)) : nullptr;
    if (!run) {
        const QString why = library.errorString();
        std::fprintf(stderr, "doz-chat: %s\n", qUtf8Printable(why));
        QMessageBox::critical(owned.get(), QStringLiteral("DOZ Chat"),
                              QStringLiteral("Không thể khởi động DOZ Chat: %1").arg(why));
        return 1;
    }
    return run(owned.release()); // stays loaded: its objects live until the process ends
}

} // namespace doz::host
