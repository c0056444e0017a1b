#include "storage/ui/storage_text.h"

#include <QLabel>

namespace doz {

QColor withAlpha(QRgb rgb, double alpha)
{
    QColor c = QColor::fromRgba(rgb);
    c.setAlphaF(float(alpha));
    return c;
}

QFont pixelFont(const QFont &base, int pixels, bool bold)
{
    QFont f = base;
    f.setPixelSize(pixels);
    f.setWeight(bold ? QFont::DemiBold : QFont::Normal);
    return f;
}

QLabel *label(const QString &text, int pixels, PaletteRole role, QWidget *parent, bool bold)
{
    auto *l = new QLabel(text, parent);
    l->setFont(pixelFont(l->font(), pixels, bold));
    followPaletteRole(l, role);
    return l;
}

} // namespace doz
