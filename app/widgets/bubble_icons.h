#pragma once

// The line icons of bubbles and their menu, drawn from our own SVG shapes on a 24-unit grid in
// any colour.

#include <QColor>
#include <QIcon>
#include <QRectF>
#include <QString>

class QPainter;

namespace doz {

// Names: "forward", "hidden-picture", "clock", "error", "select", "reply", "seen", "download",
// "link", "speaker", "save", "copy", "copy-all", "edit-note", "pin", "unpin", "brain", "edit",
// "delete", "report", "mic", "settings", "play", "stop", "info", "expand". An unknown name draws
// nothing.
void paintBubbleIcon(QPainter &painter, const QString &name, const QRectF &box, const QColor &colour);
QIcon bubbleIcon(const QString &name, const QColor &colour);

} // namespace doz
