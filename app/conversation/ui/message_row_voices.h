#pragma once

// The voice and audio messages of painted rows shown by the voice bubble's own views: one view per
// such message of a row the list has built, laid over the message's box wherever the row paints,
// and gone with the row. A view keeps what its user did in it (an unfolded transcript, an editor)
// for as long as its row stays built, and a view that changes its height has its row measured
// again. Without the bubble's voice part the rows paint their voice messages themselves.

// Qt first: moc reads this header.
#include <QObject>

#include <QHash>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

namespace doz {

class AppState;
class MessageElement;
struct ChatMessage;
struct MessageRow;

class RowVoices : public QObject {
    Q_OBJECT
public:
    // viewport: where the rows paint and the views live (none: the rows paint their voices).
    RowVoices(AppState &state, QWidget *viewport, QObject *parent = nullptr);
    ~RowVoices() override;

    // Gives a new element its views, made as its layout asks for them.
    void prepare(MessageElement &element);
    // The heights of the row's views: a view that grew or shrank changes its row's measure.
    QString stamp(const MessageRow &row) const;
    // The row paints at rect (viewport coordinates) and was laid out: its views stand over their
    // boxes. While the screen selects, a tap on a view selects its row.
    void painting(const MessageElement &element, const QString &key, const QRect &rect, bool selecting);
    // The list dropped the row: its views go after the frame unless it paints again in it.
    void released(const QString &key);
    // The view of a message's voice, or null.
    QWidget *viewOf(qint64 messageId) const;

signals:
    // A view of the row changed its height.
    void resized(const QString &key);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QSize _measure(const QString &key, const ChatMessage &message, bool mine, int width);
    void _drop(qint64 messageId);

    struct Hosted {
        QPointer<QWidget> view;
        QString key; // the row it stands in
        int width = 0;
        int height = 0; // as the row was last laid out with
        bool released = false;
    };
    AppState &_state;
    QPointer<QWidget> _viewport;
    QHash<qint64, Hosted> _views;
    bool _sweepQueued = false;
};

} // namespace doz
