#pragma once

// A group call's record in the conversation: a small centred pill with a call icon and the
// service's words, painted in place of the message's bubble. While the record's room still runs
// in the group, the pill takes a tap that joins it (or brings the busy room's screen back).

#include "messages/ui/row_part.h"

#include <QMetaObject>
#include <QString>
#include <QTextLayout>

#include <functional>
#include <memory>

namespace doz {

class RoomLine : public RowElement {
public:
    using Tap = std::function<void()>;

    // key: "room-line-" and the message id; host: told when the line's shape changes.
    RoomLine(QString key, QString text, Tap tap, RowElementHost *host);
    ~RoomLine() override;

    const QString &key() const { return _key; }
    const QString &text() const { return _text; }
    bool tappable() const { return bool(_tap); }
    // New words or another tap: the row is laid out again when either changed.
    void set(QString text, Tap tap);
    // A connection that lives as long as the line (what it follows to know its tap).
    void keep(QMetaObject::Connection connection) { _kept = connection; }
    // The pill within the element, as last laid out, and on the viewport where it was last painted.
    QRect pill() const { return _pill; }
    QRect shownPill() const { return _pill.translated(_placed.topLeft()); }

    QSize layout(int width) override;
    void paint(QPainter &painter, QPoint at, const DozPalette &palette) override;
    // "open" on a pill that takes a tap, "line" on one that does not, "" beside it.
    QString partAt(QPoint point) const override;
    bool tap(QPoint point, Qt::MouseButton button) override;
    QString look() const override;
    QString stamp() const override;
    void placed(const QRect &box, bool selecting) override;

private:
    QString _key;
    QString _text;
    Tap _tap;
    RowElementHost *_host;
    QMetaObject::Connection _kept;
    int _width = -1;
    QSize _size;
    QRect _pill;
    QRect _placed;
    std::unique_ptr<QTextLayout> _layout;
};

} // namespace doz
