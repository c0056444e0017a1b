/*
 * Lays live widgets over rows that are otherwise painted, keyed by kind and message id. prepare
 * hands an element callbacks, and the element's layout calls them to have _host build or reuse a
 * view and learn its size. painting then moves the views onto their boxes, while released hides
 * them and leaves the deletion to one sweep after the frame, so a row rebuilt in time keeps its
 * widgets. A size change that did not come from _host is reported through resized, and stamp puts
 * the current sizes into the row's measure.
 */
#include "conversation/ui/message_row_voices.h"

#include "conversation/ui/bubble_parts.h"
#include "conversation/ui/message_row_element.h"
#include "models/chat_message.h"
#include "ui/frame_clock.h"

#include <QEvent>

#include <optional>
#include <utility>

namespace doz {

RowVoices::RowVoices(AppState &state, QWidget *viewport, QObject *parent)
    : QObject(parent), _state(state), _viewport(viewport)
{
}

// The views are children of the viewport, which may have gone first; the QPointer is null then and
// the delete does nothing.
RowVoices::~RowVoices()
{
    for (const Hosted &hosted : std::as_const(_views))
        delete hosted.view.data();
}

// The callbacks run later, during layout, so they capture the key, the side and the highlight by
// value. They hold this as a raw pointer: the element must not be laid out once this object is
// gone.
void RowVoices::prepare(MessageElement &element)
{
    if (!_viewport)
        return;
    const BubbleParts &parts = bubbleParts();
    const MessageRow &row = element.row();
    const QString key = row.key();
    const bool mine = element.own();
    const std::optional<FindHighlight> highlight = element.facts().highlight;
    if (parts.voice && !element.voiceIds().isEmpty())
        element.setVoiceViews([this, key, mine, highlight](const ChatMessage &message, int width) {
            // The inner lambda may take message and highlight by reference because _host calls it
            // before returning and does not keep it.
            return _host(Kind::voice, key, message, width, [this, &message, mine, width, &highlight]() -> QWidget * {
                QWidget *view = bubbleParts().voice(_state, message, mine, width, _viewport);
                if (view && bubbleParts().voiceLit)
                    bubbleParts().voiceLit(view, highlight);
                return view;
            });
        });
    // The read-aloud button of the footer row, on the last piece of the bubble's message to read.
    if (parts.speakerSlot && parts.speakTarget && row.segment == row.segmentCount - 1)
        if (const std::optional<ChatMessage> target = parts.speakTarget(_state, row.messages))
            element.setFooterView([this, key, target = *target] {
                return _host(Kind::footer, key, target, 0, [this, &target]() -> QWidget * {
                    return bubbleParts().speakerSlot(_state, target, target.voiceReply, _viewport);
                });
            });
    // A message built again (a transcript arrived, it was heard) reaches a view it already has.
    // So do the find's words of the row.
    for (const ChatMessage &message : row.messages)
        if (QWidget *view = _find(Kind::voice, message.id)) {
            if (parts.voiceChanged)
                parts.voiceChanged(view, message);
            if (parts.voiceLit)
                parts.voiceLit(view, highlight);
        }
}

QSize RowVoices::_host(Kind kind, const QString &key, const ChatMessage &message, int width,
                       const std::function<QWidget *()> &make)
{
    // This reference points into the hash while make runs, so make must not add or remove views
    // here.
    const ViewKey id = keyOf(kind, message.id);
    Hosted &hosted = _views[id];
    // A voice view made for 240 and asked for at 300 is deleted; that clears the QPointer, so the
    // next block builds a new one. Footer views pass 0 each time and are not rebuilt for width.
    if (hosted.view && hosted.width != width)
        delete hosted.view.data();
    if (!hosted.view) {
        QWidget *view = make();
        if (!view) {
            // Without this the lookup above would leave an empty entry behind.
            _views.remove(id);
            return {};
        }
        // An explicit hide keeps the view from appearing with its parent before painting has
        // placed it. The event filter goes on after adjustSize, so this first sizing is not
        // reported as a change.
        view->hide();
        view->adjustSize();
        view->installEventFilter(this);
        hosted.view = view;
        hosted.width = width;
    }
    // The view belongs to the row that laid it out last; _place and released ignore it for other
    // keys.
    hosted.key = key;
    hosted.released = false;
    // A view laid out by its own layout takes the height it asks for now (a button shown or hidden).
    const int asked = hosted.view->sizeHint().height();
    // The size is recorded before the resize below, so eventFilter finds both equal and does not
    // ask for another measure from within a layout.
    hosted.size = QSize(hosted.view->width(), asked > 0 ? asked : hosted.view->height());
    if (hosted.view->size() != hosted.size)
        hosted.view->resize(hosted.size);
    return hosted.view->size();
}

// A row whose message 7 has a voice view 64 high and a footer view 28 wide gives "|vv7:64|vf7:28";
// a row without views gives an empty string.
QString RowVoices::stamp(const MessageRow &row) const
{
    QString stamp;
    for (const ChatMessage &message : row.messages) {
        if (const QWidget *view = _find(Kind::voice, message.id))
            stamp += QStringLiteral("|vv%1:%2").arg(message.id).arg(view->height());
        if (const QWidget *view = _find(Kind::footer, message.id))
            stamp += QStringLiteral("|vf%1:%2").arg(message.id).arg(view->width());
    }
    return stamp;
}

void RowVoices::painting(const MessageElement &element, const QString &key, const QRect &rect, bool selecting)
{
    const QList<qint64> &ids = element.voiceIds();
    for (int i = 0; i < ids.size(); ++i)
        if (const auto found = _views.find(keyOf(Kind::voice, ids[i])); found != _views.end())
            _place(*found, key, rect.topLeft() + element.partRect(RowHit::Part::voice, i).topLeft(), rect, selecting);
    // A footer view that takes no room now (no width) stays shown, so that its growing reaches
    // the row at once: a hidden widget hears of its new size only when shown.
    const QRect footer = element.footerViewRect();
    for (const ChatMessage &message : element.row().messages)
        if (const auto found = _views.find(keyOf(Kind::footer, message.id)); found != _views.end())
            _place(*found, key, rect.topLeft() + footer.topLeft(), rect, selecting);
}

void RowVoices::_place(Hosted &hosted, const QString &key, QPoint at, const QRect &rect, bool selecting)
{
    if (!hosted.view || hosted.key != key)
        return;
    // A row dropped and built again within the frame keeps its views.
    hosted.released = false;
    QWidget *view = hosted.view;
    view->move(at);
    view->setAttribute(Qt::WA_TransparentForMouseEvents, selecting);
    // A row painted outside the viewport does not bring up its hidden view; its position is set
    // all the same.
    if (!view->isVisible() && rect.intersects(_viewport->rect()))
        view->show();
}

void RowVoices::released(const QString &key)
{
    for (Hosted &hosted : _views)
        if (hosted.key == key && !hosted.released) {
            hosted.released = true;
            if (hosted.view)
                hosted.view->hide();
        }
    // Several rows dropped in one frame share one sweep.
    if (std::exchange(_sweepQueued, true))
        return;
    FrameClock::instance().afterFrame(this, [this] {
        _sweepQueued = false;
        // Keys are gathered first because _drop removes from the hash, which would upset the
        // iteration. Entries whose widget was destroyed elsewhere go too.
        QList<ViewKey> gone;
        for (auto it = _views.cbegin(); it != _views.cend(); ++it)
            if (it->released || !it->view)
                gone.append(it.key());
        for (const ViewKey &id : std::as_const(gone))
            _drop(id);
    });
}

void RowVoices::_drop(const ViewKey &id)
{
    // The entry leaves the hash and the filter comes off before the widget is hidden, so nothing
    // it does from here on is reported for the row.
    const Hosted hosted = _views.take(id);
    if (!hosted.view)
        return;
    hosted.view->removeEventFilter(this);
    hosted.view->hide();
    // Later: a link of the view may be what led to its row going.
    hosted.view->deleteLater();
}

QWidget *RowVoices::_find(Kind kind, qint64 messageId) const
{
    const auto found = _views.constFind(keyOf(kind, messageId));
    return found == _views.cend() ? nullptr : found->view.data();
}

QWidget *RowVoices::viewOf(qint64 messageId) const
{
    return _find(Kind::voice, messageId);
}

QWidget *RowVoices::footerOf(qint64 messageId) const
{
    return _find(Kind::footer, messageId);
}

bool RowVoices::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Resize)
        for (auto it = _views.begin(); it != _views.end(); ++it)
            if (it->view == watched) {
                // _host's own resize matches the recorded size and stays silent; only a change
                // made by the view itself gets through, and not for a released row.
                if (it->view->size() != it->size && !it->released)
                    emit resized(it->key);
                // A slot may change _views, so the iterator is not used after the signal.
                break;
            }
    return QObject::eventFilter(watched, event);
}

} // namespace doz
