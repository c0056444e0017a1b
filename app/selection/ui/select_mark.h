#pragma once

// The round check mark of a message row in selection mode: 22 × 22, "select-mark-<id>", filled
// teal with a check while the row's first message is selected, else a muted ring. It follows the
// selection by itself and tells accessibility whether it is selected.

#include <QWidget>

namespace doz {

class MessageSelection;

class SelectMark : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSize = 22;

    SelectMark(qint64 id, MessageSelection &selection, bool visible, QWidget *parent = nullptr);

    qint64 id() const { return _id; }
    bool selected() const;
    bool markVisible() const { return _visible; }
    void setMarkVisible(bool visible);

    QSize sizeHint() const override { return {kSize, kSize}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qint64 _id;
    MessageSelection &_selection;
    bool _visible;
    bool _shownSelected = false; // what the mark last showed and told assistive technology
};

} // namespace doz
