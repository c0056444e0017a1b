#pragma once

// The round unread count of chat tiles, home sections, the folder rail and the to-end button, and
// the text every unread count of the home and the conversation shows.

#include <QColor>
#include <QFont>
#include <QSize>
#include <QString>
#include <QWidget>

namespace doz {

// The count in decimal below 100, else "99+".
QString unreadCountLabel(qint64 count);

// 22 px high and at least 22 wide: a circle for one digit, a pill for more. Rose for missed calls
// (even on a muted chat), the muted grey for a muted chat, the accent otherwise. Read out as one
// node: "{n} tin chưa đọc", or "{n} cuộc gọi nhỡ" for missed calls.
class UnreadBadge : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 22;
    static constexpr int kPaddingX = 7;

    UnreadBadge(qint64 count, bool missedCalls, bool muted, QWidget *parent = nullptr);

    void setBadge(qint64 count, bool missedCalls, bool muted);
    qint64 count() const { return _count; }
    QString label() const { return unreadCountLabel(_count); }
    // The fill for the palette in force.
    QColor fill() const;
    // Drawn scaled around its centre; its box (and so its place in a layout) keeps the full size.
    void setScale(double scale);
    double scale() const { return _scale; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    static QFont labelFont();

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void refresh();

    qint64 _count;
    bool _missedCalls;
    bool _muted;
    double _scale = 1.0;
};

} // namespace doz
