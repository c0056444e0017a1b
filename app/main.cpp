#include "main.h"

#include "engine/engine.h"
#include "l10n.h"

#include <QLabel>
#include <QLocale>
#include <QMainWindow>
#include <QVBoxLayout>

namespace doz {

void appMain(engine::Engine &engine, QMainWindow *window)
{
    Q_UNUSED(engine);
    setAppLanguage(languageForLocale(QLocale::system().name().section(QLatin1Char('_'), 0, 0)));

    // The brand gate until the root view lands.
    auto *gate = new QWidget;
    gate->setObjectName(QStringLiteral("gate"));
    auto *layout = new QVBoxLayout(gate);
    auto *label = new QLabel(doz::tr("Đang kết nối lại…"), gate);
    label->setObjectName(QStringLiteral("gate-reconnecting"));
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    window->setCentralWidget(gate);
}

} // namespace doz
