#include "conversation/ui/message_row_voices.h"

#include "conversation/ui/bubble_parts.h"
#include "conversation/ui/message_row_element.h"
#include "models/chat_message.h"
#include "ui/frame_clock.h"

#include <QEvent>

#include <utility>

namespace doz {

RowVoices::RowVoices(AppState &state, QWidget *viewport, QObject *parent)
    : QObject(parent), _state(state), _viewport(viewport)
{
}

RowVoices::~RowVoices()
{
    for (const Hosted &hosted : std::as_const(_views))
        delete hosted.view.data();
}

void RowVoices::prepare(MessageElement &element)
{
    if (!_viewport || !bubbleParts().voice || element.voiceIds().isEmpty())
        return;
    const QString key = element.row().key();
    const bool mine = element.own();
    element.setVoiceViews(
        [this, key, mine](const ChatMessage &message, int width) { return _measure(key, message, mine, width); });
    // A message built again (a transcript arrived, it was heard) reaches a view it already has.
    if (bubbleParts().voiceChanged)
        for (const ChatMessage &message : element.row().messages)
            if (const auto found = _views.constFind(message.id); found != _views.cend() && found->view)
                bubbleParts().voiceChanged(found->view, message);
}

QSize RowVoices::_measure(const QString &key, const ChatMessage &message, bool mine, int width)
{
    Hosted &hosted = _views[message.id];
    if (hosted.view && hosted.width != width)
        delete hosted.view.data();
    if (!hosted.view) {
        QWidget *view = bubbleParts().voice(_state, message, mine, width, _viewport);
        if (!view) {
            _views.remove(message.id);
            return {width, 0};
        }
        view->hide();
        view->installEventFilter(this);
        hosted.view = view;
        hosted.width = width;
    }
    hosted.key = key;
    hosted.released = false;
    hosted.height = hosted.view->height();
    return hosted.view->size();
}

QString RowVoices::stamp(const MessageRow &row) const
{
    QString stamp;
    for (const ChatMessage &message : row.messages)
        if (const auto found = _views.constFind(message.id); found != _views.cend() && found->view)
            stamp += QStringLiteral("|vv%1:%2").arg(message.id).arg(found->view->height());
    return stamp;
}

void RowVoices::painting(const MessageElement &element, const QString &key, const QRect &rect, bool selecting)
{
    const QList<qint64> &ids = element.voiceIds();
    for (int i = 0; i < ids.size(); ++i) {
        const auto found = _views.find(ids[i]);
        if (found == _views.end() || !found->view || found->key != key)
            continue;
        // A row dropped and built again within the frame keeps its view.
        found->released = false;
        QWidget *view = found->view;
        view->move(rect.topLeft() + element.partRect(RowHit::Part::voice, i).topLeft());
        view->setAttribute(Qt::WA_TransparentForMouseEvents, selecting);
        if (!view->isVisible() && rect.intersects(_viewport->rect()))
            view->show();
    }
}

void RowVoices::released(const QString &key)
{
    for (Hosted &hosted : _views)
        if (hosted.key == key && !hosted.released) {
            hosted.released = true;
            if (hosted.view)
                hosted.view->hide();
        }
    if (std::exchange(_sweepQueued, true))
        return;
    FrameClock::instance().afterFrame(this, [this] {
        _sweepQueued = false;
        QList<qint64> gone;
        for (auto it = _views.cbegin(); it != _views.cend(); ++it)
            if (it->released || !it->view)
                gone.append(it.key());
        for (qint64 id : std::as_const(gone))
            _drop(id);
    });
}

void RowVoices::_drop(qint64 messageId)
{
    const Hosted hosted = _views.take(messageId);
    if (!hosted.view)
        return;
    hosted.view->removeEventFilter(this);
    hosted.view->hide();
    // Later: a link of the view may be what led to its row going.
    hosted.view->deleteLater();
}

QWidget *RowVoices::viewOf(qint64 messageId) const
{
    const auto found = _views.constFind(messageId);
    return found == _views.cend() ? nullptr : found->view.data();
}

bool RowVoices::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Resize)
        for (auto it = _views.begin(); it != _views.end(); ++it)
            if (it->view == watched) {
                if (it->view->height() != it->height && !it->released)
                    emit resized(it->key);
                break;
            }
    return QObject::eventFilter(watched, event);
}

} // namespace doz
