/*
 * Returns a new QObject without a parent, which the caller owns.
 */
#include <QObject>

QObject *makeObject()
{
    return new QObject;
}
