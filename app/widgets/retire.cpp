#include "widgets/retire.h"

namespace doz {

void retireWidget(QWidget *widget)
{
    if (!widget)
        return;
    widget->hide();
    widget->setObjectName(QString());
    widget->setParent(nullptr);
    widget->deleteLater();
}

} // namespace doz
