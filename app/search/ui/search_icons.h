#pragma once

// The line icons of the search views (find bar, message results), drawn on a 24-unit grid in any
// colour.

#include <QColor>
#include <QIcon>
#include <QRectF>

class QPainter;

namespace doz {

enum class SearchIcon { search, info, error, cloudOff, mic, document, arrowUp, arrowDown, back, close };

void paintSearchIcon(QPainter &painter, SearchIcon icon, const QRectF &box, const QColor &colour);
// The icon as a button's icon (drawn at twice the density).
QIcon searchIcon(SearchIcon icon, const QColor &colour, int size = 24);

} // namespace doz
