#pragma once

// The voice parts of painted rows that are widgets of their own: the voice bubble's view of every
// voice and audio message, and the read-aloud button at the start of the footer row of a message
// that can be read aloud (a voice reply's always, another's while its reading is active). One view
// per message of a row the list has built, laid over its box wherever the row paints, and gone
// with the row. A view keeps what its user did in it (an unfolded transcript, an editor) for as
// long as its row stays built, and a view that changes its size has its row measured again.
// Without the bubble's voice parts the rows paint their voice messages themselves.

// Qt first: moc reads this header.
#include <QObject>

#include <QHash>
#include <QPair>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>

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
    // The sizes of the row's views: a view that grew or shrank changes its row's measure.
    QString stamp(const MessageRow &row) const;
    // The row paints at rect (viewport coordinates) and was laid out: its views stand over their
    // boxes. While the screen selects, a tap on a view selects its row.
    void painting(const MessageElement &element, const QString &key, const QRect &rect, bool selecting);
    // The list dropped the row: its views go after the frame unless it paints again in it.
    void released(const QString &key);
    // The view of a message's voice, or of its footer's read-aloud button; or null.
    QWidget *viewOf(qint64 messageId) const;
    QWidget *footerOf(qint64 messageId) const;

signals:
    // A view of the row changed its size.
    void resized(const QString &key);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    enum class Kind { voice, footer };
    using ViewKey = QPair<int, qint64>; // the kind, the message id
    static ViewKey keyOf(Kind kind, qint64 messageId) { return {int(kind), messageId}; }
    struct Hosted {
        QPointer<QWidget> view;
        QString key;   // the row it stands in
        int width = 0; // the width it was made for (voice views)
        QSize size;    // as the row was last laid out with
        bool released = false;
    };
    // The message's view of a kind in the row, made by make when it has none (or a voice view of
    // another width): its size now.
    QSize _host(Kind kind, const QString &key, const ChatMessage &message, int width,
                const std::function<QWidget *()> &make);
    void _place(Hosted &hosted, const QString &key, QPoint at, const QRect &rect, bool selecting);
    void _drop(const ViewKey &id);
    QWidget *_find(Kind kind, qint64 messageId) const;

    AppState &_state;
    QPointer<QWidget> _viewport;
    QHash<ViewKey, Hosted> _views;
    bool _sweepQueued = false;
};

} // namespace doz
