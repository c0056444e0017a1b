#pragma once

#include <QSizeF>
#include <QWidget>

class QPainter;

namespace doz {

// The product's mark drawn as vectors at any size: a dark rounded tile with a teal glow, a
// gradient rim and a gradient speech bubble carrying the initial. Always square: edge × edge
// logical pixels. Reported to accessibility as a picture named "DOZ Chat"; a caller that shows
// it beside its own status line hides it from accessibility with setAccessibleHidden(true).
class BrandMark : public QWidget {
    Q_OBJECT
public:
    explicit BrandMark(double edge, QWidget *parent = nullptr);

    double edge() const { return _edge; }
    void setAccessibleHidden(bool hidden);

    QSize sizeHint() const override;

    // Paints the mark into (0, 0)–size with the width's scale on both axes.
    static void paint(QPainter &painter, const QSizeF &size);
    // The mark as a picture of edge × edge pixels (transparent outside the tile).
    static QImage render(int edge);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double _edge;
};

} // namespace doz
