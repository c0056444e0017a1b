#pragma once

#include <QLayout>
#include <QList>

namespace doz {

// Lays its items out as running text: left to right, each row as high as its tallest item,
// starting a new row when the next item would pass the right edge. Items keep their size hints;
// the height follows the width, so the layout wraps instead of clipping.
class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget *parent = nullptr, int spacingX = 0, int spacingY = 2);
    ~FlowLayout() override;

    void addItem(QLayoutItem *item) override;
    int count() const override;
    QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect &rect) override;

private:
    int place(const QRect &rect, bool apply) const;

    QList<QLayoutItem *> _items;
    int _spacingX;
    int _spacingY;
};

} // namespace doz
