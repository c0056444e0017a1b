/*
 * Lets coroutines read the body of a network reply whose headers have come, and releases the
 * request once, however the body ends. Copies of an ApiReply share one Impl, so the failure flags
 * and callbacks are common to them. The read methods loop: they check for failure, take what is
 * buffered, and otherwise suspend in waitForData until data, the end, destruction or the idle
 * timer wakes them. A wakeup carries no result; the loop judges the state anew after it.
 */
#include "api/api_reply.h"

#include "api/api_exception.h"
#include "base/await_gate.h"
#include "engine/clock.h"

#include <QNetworkReply>
#include <QPointer>

namespace doz {

namespace {

// A body that brings no byte for this long is taken for a dropped connection; a big download goes
// on for as long as bytes keep coming.
constexpr qint64 kBodyIdleMs = 30'000;

} // namespace

// When a header is repeated, the first one in the list wins.
std::optional<QByteArray> headerValue(const HeaderList &headers, QByteArrayView name)
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

struct ApiReply::Impl {
    QPointer<QNetworkReply> reply;
    int status = 0;
    HeaderList headers;
    AbortSignal signal; // kept alive: a combined signal lives only as long as someone holds it
    AbortSignal::Subscription abortSub;
    std::function<void()> done;
    std::function<void()> transportFailure;
    // Says that done has been dealt with, not that the body came whole: a cancelled or broken body
    // sets it too.
    bool finished = false;
    bool aborted = false;
    bool stalled = false; // no byte came within the idle bound

    ~Impl()
    {
        // Unsubscribed first, so that an abort cannot call into an object being torn down.
        abortSub.reset();
        finish();
        if (reply) {
            if (!reply->isFinished())
                reply->abort();
            reply->deleteLater();
        }
    }

    void finish()
    {
        if (finished)
            return;
        // Set before the callback runs, so a callback that leads back here finds nothing left to
        // do.
        finished = true;
        if (auto fn = std::exchange(done, nullptr))
            fn();
    }

    void onAbort()
    {
        if (finished)
            return;
        // Set before the reply is aborted: that wakes a suspended reader, which must find the flag
        // and report an abort.
        aborted = true;
        finish();
        if (reply && !reply->isFinished())
            reply->abort();
    }

    // Waits until the reply has data or is finished.
    QCoro::Task<> waitForData()
    {
        QPointer<QNetworkReply> r = reply;
        if (!r || r->isFinished() || r->bytesAvailable() > 0)
            co_return;
        auto gate = std::make_shared<Gate>();
        auto c1 = QObject::connect(r, &QNetworkReply::readyRead, [gate] { gate->open(); });
        auto c2 = QObject::connect(r, &QNetworkReply::finished, [gate] { gate->open(); });
        auto c3 = QObject::connect(r, &QObject::destroyed, [gate] { gate->open(); });
        // Kept for the cancel below: the timer id belongs to this clock, whichever one is current
        // after the wait.
        Clock *clock = &Clock::current();
        auto idle = std::make_shared<bool>(false);
        const TimerId timer = clock->singleShot(kBodyIdleMs, nullptr, [gate, idle] {
            *idle = true;
            gate->open();
        });
        auto waiter = gate->wait();
        co_await waiter;
        clock->cancel(timer);
        QObject::disconnect(c1);
        QObject::disconnect(c2);
        QObject::disconnect(c3);
        // Bytes may arrive between the timer firing and this coroutine resuming; then the reply is
        // not stalled and the caller's loop reads on.
        if (*idle && r && !r->isFinished() && r->bytesAvailable() == 0) {
            // Checked first in checkFailure, so the abort made here is reported as a timeout and
            // not as a cancelled request.
            stalled = true;
            r->abort();
        }
    }

    // Throws when the body broke or was aborted; otherwise nothing.
    void checkFailure()
    {
        if (stalled) {
            // Reported like a connection that broke mid-body, as a timeout: the server never closed it.
            const bool wasFinished = finished;
            finish();
            if (!wasFinished && transportFailure)
                transportFailure();
            throw TransportError(QNetworkReply::TimeoutError, QStringLiteral("the answer stopped coming"));
        }
        // Also guards the readers, which use reply without a test of their own after this call.
        if (aborted || !reply)
            throw TransportError::aborted();
        if (!reply->isFinished())
            return;
        const auto error = reply->error();
        if (!isTransportError(error))
            return;
        if (error == QNetworkReply::OperationCanceledError)
            throw TransportError::aborted();
        const bool wasFinished = finished;
        finish();
        // Built before the callback runs, while the reply and its error text are still at hand.
        TransportError failure(error, reply->errorString());
        if (!wasFinished && transportFailure)
            transportFailure();
        throw failure;
    }
};

ApiReply::ApiReply(QNetworkReply *reply, const AbortSignal &abort, std::function<void()> done,
                   std::function<void()> transportFailure)
    : d(std::make_shared<Impl>())
{
    d->reply = reply;
    d->status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    for (const auto &pair : reply->rawHeaderPairs())
        d->headers.append({pair.first, pair.second});
    d->done = std::move(done);
    d->transportFailure = std::move(transportFailure);
    // The subscription lives inside Impl, so a strong pointer in its callback would keep Impl
    // alive through itself.
    std::weak_ptr<Impl> weak = d;
    d->signal = abort;
    d->abortSub = abort.subscribe([weak] {
        if (auto impl = weak.lock())
            impl->onAbort();
    });
}

int ApiReply::status() const
{
    return d ? d->status : 0;
}

QUrl ApiReply::url() const
{
    return d && d->reply ? d->reply->url() : QUrl();
}

QString ApiReply::reasonPhrase() const
{
    return d && d->reply ? d->reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString() : QString();
}

std::optional<qint64> ApiReply::contentLength() const
{
    if (!d)
        return std::nullopt;
    auto value = headerValue(d->headers, "content-length");
    bool ok = false;
    // A missing header leaves ok false. " 12 " gives 12, while "abc" and "-5" both count as no
    // length.
    const qint64 length = value ? value->trimmed().toLongLong(&ok) : -1;
    if (!ok || length < 0)
        return std::nullopt;
    return length;
}

const HeaderList &ApiReply::headers() const
{
    static const HeaderList none;
    return d ? d->headers : none;
}

std::optional<QByteArray> ApiReply::header(QByteArrayView name) const
{
    return headerValue(headers(), name);
}

QCoro::Task<QByteArray> ApiReply::readAll()
{
    // Keeps Impl alive across the suspensions even if the ApiReply is dropped meanwhile.
    auto impl = d;
    if (!impl)
        throw TransportError::aborted();
    QByteArray body;
    for (;;) {
        impl->checkFailure();
        if (impl->reply->bytesAvailable() > 0)
            body += impl->reply->readAll();
        if (impl->reply->isFinished()) {
            impl->checkFailure();
            body += impl->reply->readAll();
            impl->finish();
            co_return body;
        }
        auto wait = impl->waitForData();
        co_await std::move(wait);
    }
}

QCoro::Task<std::optional<QByteArray>> ApiReply::readChunk()
{
    auto impl = d;
    if (!impl)
        throw TransportError::aborted();
    for (;;) {
        impl->checkFailure();
        // Buffered bytes come before the end, so the request is released only by the later call
        // that finds nothing left.
        if (impl->reply->bytesAvailable() > 0)
            co_return impl->reply->readAll();
        if (impl->reply->isFinished()) {
            impl->finish();
            co_return std::nullopt;
        }
        auto wait = impl->waitForData();
        co_await std::move(wait);
    }
}

void ApiReply::cancel()
{
    if (!d)
        return;
    // Released before the abort, so done has already run when the abort wakes a waiting reader.
    d->finish();
    if (d->reply && !d->reply->isFinished())
        d->reply->abort();
}

} // namespace doz
