#pragma once

// The link mark of a file that has a running share link: a 12 px link icon in the colour of the
// marks beside it, tappable, read out as a button "Liên kết đang chạy" and showing no text. The
// painted message bubbles draw the same icon with paint() in their meta line.

#include <QColor>
#include <QWidget>

class QPainter;
class QRectF;

namespace doz {

class ShareMark : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSize = 12;
    static constexpr int kInkRadius = 4;

    explicit ShareMark(const QColor &colour, QWidget *parent = nullptr);

    QColor colour() const { return _colour; }
    QSize sizeHint() const override { return {kSize, kSize}; }

    // The accessibility label, through the translation table.
    static QString label();
    // The icon in box.
    static void paint(QPainter &painter, const QRectF &box, const QColor &colour);

signals:
    void tapped();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    QColor _colour;
    bool _pressed = false;
    bool _hovered = false;
};

} // namespace doz
