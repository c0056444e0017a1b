#pragma once

// An avatar with a camera badge on its lower right edge, that opens the avatar editor: the own
// picture on the settings card, a group's on its info screen, each own bot's in the bot list.
// The badge (0.38 × size, at least 18) sits 2 px outside the avatar's box; the widget is that much
// larger so it is not cut. Avatar and badge react together: pointing cursor, a round ink on hover
// and press, and the action on a click. Announced as a button "Đổi ảnh đại diện" ("Đổi ảnh nhóm"
// for a group), which is also its tooltip.

#include <QAbstractButton>

#include <functional>

namespace doz {

class Avatar;

class EditableAvatar : public QAbstractButton {
    Q_OBJECT
public:
    // A tap anywhere on it is a click (clicked).
    EditableAvatar(qint64 id, const QString &name, const QString &key, double size, bool group = false,
                   QWidget *parent = nullptr);

    static double badgeDiameter(double size);
    Avatar *avatar() const { return _avatar; }
    // The badge in this widget's coordinates.
    QRectF badgeRect() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    class Overlay;

    double _size;
    Avatar *_avatar;
    Overlay *_overlay;
    bool _hovered = false;
};

} // namespace doz
