#pragma once

// The floating pill at the top of the message list that jumps to the first unread message:
// "{n} tin chưa đọc · lên đầu" under an upward arrow, read out as one button.

#include <QAbstractButton>
#include <QFont>
#include <QRectF>
#include <QSize>

#include <functional>

namespace doz {

class UnreadJumpPill : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kMinHeight = 32;
    static constexpr int kPadX = 14;
    static constexpr int kIconSize = 15;
    static constexpr int kIconGap = 8;

    // A tap is the button's clicked().
    explicit UnreadJumpPill(qint64 count, QWidget *parent = nullptr);

    void setCount(qint64 count);
    qint64 count() const { return _count; }
    // Times the pill was built from its inputs (the reduce-transparency switch rebuilds it).
    int builds() const { return _builds; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    static QFont textFont();

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void rebuild();
    QRectF textRect(int width) const;

    qint64 _count;
    int _builds = 0;
};

} // namespace doz
