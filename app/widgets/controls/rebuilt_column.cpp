/*
 * Empties and refills layouts in place: one function takes the rows out and retires their widgets,
 * the other shows the widgets now in the layout, and both recurse into nested layouts.
 */
#include "widgets/controls/rebuilt_column.h"

#include <QLayout>
#include <QWidget>

namespace doz {

void retireItems(QLayout *layout, const QWidget *keep)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *widget = item->widget(); widget && widget != keep) {
            widget->hide();
            widget->setObjectName({});
            for (QObject *child : widget->findChildren<QObject *>())
                child->setObjectName({});
            widget->deleteLater();
        } else if (QLayout *inner = item->layout()) {
            retireItems(inner, keep);
        }
        // takeAt hands over ownership. For a widget this frees only its wrapper; for a nested
        // layout the item is the layout itself, emptied above.
        delete item;
    }
}

void showItems(QLayout *layout)
{
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem *item = layout->itemAt(i);
        if (QWidget *widget = item->widget()) {
            // What the layout would do on the next turn: shows all but a widget hidden on purpose.
            if (!(widget->isHidden() && widget->testAttribute(Qt::WA_WState_ExplicitShowHide)))
                widget->show();
        } else if (QLayout *inner = item->layout()) {
            showItems(inner);
        }
    }
}

} // namespace doz
