/*
 * Returns a parentless QWidget; Qt needs a QApplication to exist first.
 */
#include <QtWidgets/QWidget>

QWidget *makeWidget()
{
    return new QWidget;
}
