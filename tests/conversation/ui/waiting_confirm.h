#pragma once

// The in-app question still waiting for an answer, wherever it was shown; null when none waits.

#include "widgets/controls/dialogs.h"

#include <QApplication>
#include <QList>
#include <QWidget>

namespace doz::test {

inline ConfirmDialog *waitingConfirm()
{
    for (QWidget *top : QApplication::topLevelWidgets()) {
        QList<ConfirmDialog *> found = top->findChildren<ConfirmDialog *>();
        if (auto *self = qobject_cast<ConfirmDialog *>(top))
            found.append(self);
        for (ConfirmDialog *d : found)
            if (!d->hasAnswered())
                return d;
    }
    return nullptr;
}

} // namespace doz::test
