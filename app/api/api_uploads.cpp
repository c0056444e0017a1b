// Sends of message content and the transfers of file bytes.
#include "api/api.h"

#include "l10n/l10n.h"
#include "api/body_device.h"
#include "api/multipart_body.h"
#include "api/multipart_stream.h"
#include "api/raw_upload_client.h"
#include "api/incoming_file.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrlQuery>

#include <exception>
#include <stdexcept>

namespace doz {

namespace {

const QByteArray kClientHeader = "X-ZAZAzid-Client";

// The frame of the file calls: runs their steps (the pass, the request, its answer) and reports
// a connection that breaks at any of them (TransportError, an abort included) as no connection.
// The steps are kept in this coroutine's frame for as long as they run.
template<typename Steps>
auto reportingNoConnection(Steps steps) -> decltype(steps())
{
    using Result = typename decltype(steps())::value_type;
    // Only TransportError is translated. An ApiException or a standard exception thrown by the
    // steps passes through unchanged, so a step can still report its own reason, such as an
    // unreadable file.
    try {
        auto task = steps();
        if constexpr (std::is_void_v<Result>) {
            co_await std::move(task);
            co_return;
        } else {
            Result result = co_await std::move(task);
            co_return result;
        }
    } catch (const TransportError &) {
    }
    throw ApiException::noConnection();
}

// "/start", optionally "@" and a bot name, then white space or the end.
bool startsConversation(const QString &text)
{
    // "/start", "/START@some_bot hi" and "/start now" match; "/started" does not, because white
    // space or the end must follow. The text is trimmed first, so leading blanks do not matter.
    static const QRegularExpression start(QStringLiteral("^/start(?:@([A-Za-z0-9_]{1,64}))?(?:[ \\t\\n\\r\\f\\v]|$)"),
                                          QRegularExpression::CaseInsensitiveOption);
    return start.match(text.trimmed()).hasMatch();
}

// The compact form of a voice waveform: at most 100 samples of 5 bits, little-endian, in base64.
QString packWaveformText(const QList<int> &samples)
{
    // Samples past the hundredth are dropped. The byte count is rounded up: 100 samples take 500
    // bits, so 63 bytes, and 2 samples take 10 bits, so 2 bytes. No samples give an empty text.
    const qsizetype n = qMin<qsizetype>(samples.size(), 100);
    QByteArray bytes((5 * n + 7) / 8, '\0');
    for (qsizetype i = 0; i < n; ++i) {
        // Clamped to 5 bits, since a larger value would spill into the bits of its neighbours: 40
        // is stored as 31 and -3 as 0.
        const unsigned value = unsigned(qBound(0, samples.at(i), 31));
        const qsizetype p = 5 * i;
        const qsizetype byte = p / 8;
        const int shift = int(p % 8);
        // For the samples 31 and 9 the first fills the low five bits of byte 0. The second starts
        // at bit 5: 9 << 5 is 288, cut to 32, which makes byte 0 equal 63, and its upper part 9 >>
        // 3 puts 1 into byte 1. The text is then "PwE=".
        bytes[byte] = char(uchar(bytes[byte]) | uchar((value << shift) & 0xff));
        // From shift 4 on, a sample crosses into the next byte; at shift 3 it ends exactly at the
        // top bit. The rounded-up size makes sure that next byte exists.
        if (shift > 3)
            bytes[byte + 1] = char(uchar(bytes[byte + 1]) | uchar(value >> (8 - shift)));
    }
    return QString::fromLatin1(bytes.toBase64());
}

// A POST of the client with the pass's headers; the caller gives the body.
OutgoingRequest writeRequest(const QUrl &url, const HeaderList &auth)
{
    OutgoingRequest out;
    out.request = QNetworkRequest(url);
    out.request.setRawHeader(kClientHeader, "desktop");
    // Applied after the client header, so a pass header of the same name would replace it.
    for (const auto &[name, value] : auth)
        out.request.setRawHeader(name, value);
    out.method = "POST";
    return out;
}

OutgoingRequest multipartPost(const QUrl &url, const HeaderList &auth, MultipartBody multipart)
{
    OutgoingRequest out = writeRequest(url, auth);
    out.body = multipart.finish();
    out.request.setRawHeader("Content-Type", multipart.contentType());
    return out;
}

ApiException unreadableFile()
{
    return ApiException(400, doz::tr("Không đọc được tệp. Vui lòng chọn lại."));
}

QJsonObject answerObject(const QJsonObject &answer, const char *key)
{
    // An absent key and a null both fail the object test. The error is a runtime_error, not an
    // ApiException: the server accepted the call but its answer has the wrong shape.
    const QJsonValue value = answer.value(QLatin1String(key));
    if (!value.isObject())
        throw std::runtime_error(std::string("answer without the object ") + key);
    return value.toObject();
}

// An API error: strict UTF-8 JSON, an object with a text "error".
bool isApiError(const QByteArray &body)
{
    // Stateless, so a sequence cut off at the end of the body counts as an error instead of
    // waiting for more input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(body);
    if (decoder.hasError())
        return false;
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    // {"error":"x"} passes; {"error":5}, a JSON array or an HTML page does not. sendVoice relies
    // on this to tell a refusal by the API from a route that is not there.
    return parseError.error == QJsonParseError::NoError && doc.isObject()
           && doc.object().value(QLatin1String("error")).isString();
}

} // namespace

// --- Message sends ------------------------------------------------------------------------------

QCoro::Task<QJsonObject> Api::sendText(qint64 chatId, QString text, std::optional<QString> clientId,
                                       std::optional<qint64> replyTo, AbortSignal abort)
{
    QJsonObject body{{QStringLiteral("text"), text}};
    if (replyTo)
        body.insert(QStringLiteral("reply_to"), *replyTo);
    // The language goes along only with a message that starts a conversation; ordinary text is
    // sent without it.
    if (startsConversation(text))
        body.insert(QStringLiteral("lang"), appLanguage());
    if (clientId)
        body.insert(QStringLiteral("client_id"), *clientId);
    auto task = _send("POST", chatPath(chatId) + "/messages", {.body = body, .abort = abort});
    const QJsonObject answer = co_await std::move(task);
    // Signalled for false as well as true, so listeners also learn when the need is over; an
    // answer without the field signals nothing. This comes before the message is checked, so the
    // signal goes out even if that check throws.
    const QJsonValue peer = answer.value(QLatin1String("peer_needs_update"));
    if (peer.isBool())
        emit peerNeedsUpdate(chatId, peer.toBool());
    co_return answerObject(answer, "message");
}

QCoro::Task<QList<QJsonObject>> Api::sendFiles(qint64 chatId, QList<std::shared_ptr<IncomingFile>> files,
                                               QString caption, std::optional<qint64> replyTo,
                                               std::optional<QString> clientId)
{
    _checkFileSendAllowed(chatId);
    // The whole list is checked before the pass is asked for: one null or oversized file refuses
    // the send before any of the others goes out.
    for (const auto &file : files) {
        if (!file)
            throw std::invalid_argument("sendFiles needs files");
        if (file->size() > kMaxMultipartFile)
            throw ApiException(413, doz::tr("Tệp vượt kích thước cho phép."));
    }
    // Capturing by reference works because this coroutine stays suspended on the task below until
    // the steps end, which keeps its parameters in place.
    auto sending = reportingNoConnection([&]() -> QCoro::Task<QJsonObject> {
        auto passTask = _passBeforeWrite();
        const HeaderList auth = co_await std::move(passTask);

        // The files are read as the connection takes them; a file that fails to read (it shrank or
        // vanished since it was picked) stops the request before its body is complete, so the
        // server makes nothing of it, and the send fails as unreadable.
        const bool sendClientId = clientId && (isPerson(chatId) || chatId < -kGroupIdBase);
        const QUrl url = _u(chatPath(chatId) + "/files");
        // Fired when a file cannot be read, and given to the request as its abort trigger. The
        // failure therefore arrives below as a TransportError, like a lost connection, and has to
        // be told apart there.
        AbortSignal unreadable = AbortSignal::create();
        // Declared outside the builder so that the handler below can still ask the stream whether
        // it failed.
        std::shared_ptr<MultipartStream> body;
        auto headersTask = _headers(
            [&](const AbortSignal &) {
                // A fresh stream is made on each run of the builder, and body then refers to the
                // latest one.
                body = MultipartStream::create();
                body->addText("caption", caption);
                if (replyTo)
                    body->addText("reply_to", QString::number(*replyTo));
                if (sendClientId)
                    body->addText("client_id", *clientId);
                for (const auto &file : files)
                    body->addFile("file", file);
                // Hooked up before start(), so a file that fails as soon as reading begins is not
                // missed.
                body->onFailure = [unreadable]() mutable { unreadable.fire(); };
                body->start();
                OutgoingRequest out = writeRequest(url, auth);
                out.request.setRawHeader("Content-Type", body->contentType());
                // The body goes out through this device; out.body stays empty because the files
                // are not gathered in memory.
                setBodyDevice(out.request, body);
                return out;
            },
            {.abortTrigger = unreadable});
        try {
            ApiReply reply = co_await std::move(headersTask);
            auto readTask = _read(reply, true);
            QJsonObject judged = co_await std::move(readTask);
            co_return judged;
        } catch (const TransportError &) {
            // With no stream, or one that did not fail, the cause was the connection: rethrowing
            // lets reportingNoConnection translate it. Otherwise control falls to the throw below,
            // whose ApiException passes through that frame untouched.
            if (!body || !body->failed())
                throw;
        }
        throw unreadableFile();
    });
    const QJsonObject answer = co_await std::move(sending);
    const QJsonValue messages = answer.value(QLatin1String("messages"));
    if (!messages.isArray())
        throw std::runtime_error("answer without the list messages");
    QList<QJsonObject> out;
    for (const QJsonValue &message : messages.toArray()) {
        // One entry of the wrong kind fails the whole call, so the caller does not get a shortened
        // list that no longer matches the files it sent.
        if (!message.isObject())
            throw std::runtime_error("a message of the answer is not an object");
        out.append(message.toObject());
    }
    co_return out;
}

QCoro::Task<QJsonObject> Api::sendVoice(qint64 chatId, VoiceUpload voice)
{
    _checkFileSendAllowed(chatId);
    // A missing path is a mistake of the caller, so it is raised as invalid_argument before any
    // request is made.
    if (voice.filePath.isEmpty())
        throw std::invalid_argument("sendVoice needs the clip's file path");
    // Returns the raw answer and not a judged one, because the status and body must first be
    // examined for a server without voice support.
    auto sending = reportingNoConnection([&]() -> QCoro::Task<RawResponse> {
        auto passTask = _passBeforeWrite();
        const HeaderList auth = co_await std::move(passTask);
        // A voice clip is small: read whole, it goes out as one body that is never sent twice.
        QFile file(voice.filePath);
        if (!file.open(QIODevice::ReadOnly))
            throw unreadableFile();
        const QByteArray clip = file.readAll();
        // readAll returns whatever it got even when reading broke off, so the error state is what
        // shows that the clip is incomplete.
        if (file.error() != QFileDevice::NoError)
            throw unreadableFile();
        file.close();
        const QUrl url = _u(chatPath(chatId) + "/voice");
        auto headersTask = _headers(
            [=](const AbortSignal &) {
                // Built from copies of the voice data and the clip, so the builder depends neither
                // on the file, closed by now, nor on the locals of the steps.
                MultipartBody multipart;
                multipart.addText("duration_ms", QString::number(voice.durationMs));
                multipart.addText("voice_mode", voice.voiceMode ? QStringLiteral("1") : QStringLiteral("0"));
                multipart.addText("auto_text", voice.autoText ? QStringLiteral("1") : QStringLiteral("0"));
                // Optional fields are left out altogether when unset, while the two switches are
                // sent in both states as "1" or "0".
                if (!voice.waveform.isEmpty())
                    multipart.addText("waveform", packWaveformText(voice.waveform));
                if (voice.replyTo)
                    multipart.addText("reply_to", QString::number(*voice.replyTo));
                if (!voice.clientId.isEmpty())
                    multipart.addText("client_id", voice.clientId);
                multipart.addFile("file", voice.fileName, voice.mediaType, clip);
                return multipartPost(url, auth, std::move(multipart));
            },
            {.abortTrigger = voice.abort});
        ApiReply reply = co_await std::move(headersTask);
        auto readTask = reply.readAll();
        const QByteArray body = co_await std::move(readTask);
        co_return RawResponse{reply.status(), reply.headers(), body};
    });
    const RawResponse answer = co_await std::move(sending);
    // A 404 or 405 without an API error in its body means that the route itself is unknown. A 404
    // carrying {"error":"..."} comes from the route, about this chat or message, and goes on to
    // _judge like other answers.
    if ((answer.status == 404 || answer.status == 405) && !isApiError(answer.body))
        throw VoiceUnsupported();
    co_return answerObject(_judge(answer.status, answer.headers, answer.body, true), "message");
}

QCoro::Task<QJsonObject> Api::sendFileReceipt(qint64 chatId, FileReceipt receipt)
{
    // Posts to the same path as sendText, with a receipt in place of the bytes. Unlike sendFiles,
    // it sends client_id for every kind of chat.
    _checkFileSendAllowed(chatId);
    QJsonObject body{{QStringLiteral("file_receipt"), receipt.receipt}, {QStringLiteral("caption"), receipt.caption}};
    if (receipt.replyTo)
        body.insert(QStringLiteral("reply_to"), *receipt.replyTo);
    body.insert(QStringLiteral("client_id"), receipt.clientId);
    if (receipt.album)
        body.insert(QStringLiteral("album"), *receipt.album);
    auto task = _send("POST", chatPath(chatId) + "/messages", {.body = body, .check = receipt.check});
    const QJsonObject answer = co_await std::move(task);
    co_return answerObject(answer, "message");
}

QCoro::Task<QJsonObject> Api::sendVoiceReceipt(qint64 chatId, VoiceReceipt receipt)
{
    // The counterpart of sendVoice on the same path: JSON with a receipt instead of a multipart
    // body with the clip. The waveform field is present even without samples, as an empty text.
    _checkFileSendAllowed(chatId);
    QJsonObject body{{QStringLiteral("file_receipt"), receipt.receipt},
                     {QStringLiteral("duration_ms"), receipt.durationMs},
                     {QStringLiteral("waveform"), packWaveformText(receipt.waveform)},
                     {QStringLiteral("client_id"), receipt.clientId},
                     {QStringLiteral("auto_text"), receipt.autoText}};
    if (receipt.replyTo)
        body.insert(QStringLiteral("reply_to"), *receipt.replyTo);
    body.insert(QStringLiteral("voice_mode"), receipt.voiceMode);
    auto task = _send("POST", chatPath(chatId) + "/voice", {.body = body, .check = receipt.check});
    const QJsonObject answer = co_await std::move(task);
    co_return answerObject(answer, "message");
}

// --- Resumable uploads --------------------------------------------------------------------------

QCoro::Task<QJsonObject> Api::reserveUpload(qint64 chatId, std::shared_ptr<IncomingFile> file, Check check,
                                            QString kind)
{
    _checkFileSendAllowed(chatId);
    if (!file)
        throw std::invalid_argument("reserveUpload needs a file");
    // Only the description of the file is sent here; its bytes travel separately. The answer is
    // returned whole and its keys are not checked, so the caller must test for those it needs.
    const QJsonObject body{{QStringLiteral("name"), file->name()},
                           {QStringLiteral("size"), file->size()},
                           {QStringLiteral("mime"), file->mime()},
                           {QStringLiteral("kind"), kind}};
    auto task = _send("POST", chatPath(chatId) + "/uploads", {.body = body, .check = check});
    QJsonObject answer = co_await std::move(task);
    co_return answer;
}

QCoro::Task<QJsonObject> Api::refreshUploadTicket(qint64 chatId, QString uploadId, Check check)
{
    _checkFileSendAllowed(chatId);
    // Sends an empty JSON object, since the upload is named by the path alone.
    auto task = _send("POST", chatPath(chatId) + "/uploads/" + uploadId + "/ticket",
                      {.body = QJsonObject(), .check = check});
    QJsonObject answer = co_await std::move(task);
    co_return answer;
}

QCoro::Task<RawResponse> Api::uploadBytes(QByteArray method, QUrl url, QString ticket, AbortSignal abort,
                                          UploadBytesOptions options)
{
    // Uses the upload client and authorises with the upload's own ticket, not the user's pass. The
    // call is not wrapped in reportingNoConnection: a TransportError reaches the caller as it is,
    // and error statuses come back in the RawResponse, so the caller decides how to go on.
    RawUploadClient *client = _uploadClient();
    auto headersTask = _headers(
        [=](const AbortSignal &combined) {
            OutgoingRequest out;
            out.request = QNetworkRequest(url);
            out.request.setRawHeader("Authorization", "DOZ-Upload " + ticket.toUtf8());
            if (!options.range.isEmpty())
                out.request.setRawHeader("Content-Range", options.range.toUtf8());
            out.method = method;
            // A call without bytes still has a body, an empty one, and reports no progress.
            out.body = options.bytes.value_or(QByteArray());
            if (options.bytes && options.onBytesSent) {
                // Progress stops with the request: nothing is reported after an abort.
                auto progress = options.onBytesSent;
                // Holds copies of the callback and the signal, because the connection may call it
                // after the builder has returned.
                out.onBytesSent = [progress, combined](qint64 sent) {
                    if (!combined.fired())
                        progress(sent);
                };
            }
            return out;
        },
        {.abortTrigger = abort, .client = client, .headerDeadline = false});
    ApiReply reply = co_await std::move(headersTask);
    auto readTask = reply.readAll();
    const QByteArray body = co_await std::move(readTask);
    co_return RawResponse{reply.status(), reply.headers(), body};
}

QCoro::Task<QString> Api::uploadAvatar(QByteArray picture, std::optional<qint64> botId,
                                       std::optional<qint64> groupChatId)
{
    // The same steps as the other writes: the pass first, then the request, then the judged
    // answer. There is no abort trigger here, so a caller cannot stop the upload through a signal.
    auto sending = reportingNoConnection([&]() -> QCoro::Task<QJsonObject> {
        auto passTask = _passBeforeWrite();
        const HeaderList auth = co_await std::move(passTask);
        const QUrl url = _u(_avatarPath(botId, groupChatId));
        auto headersTask = _headers([=](const AbortSignal &) {
            MultipartBody multipart;
            multipart.addFile("photo", QStringLiteral("avatar.png"), QString(), picture);
            return multipartPost(url, auth, std::move(multipart));
        });
        ApiReply reply = co_await std::move(headersTask);
        auto readTask = _read(reply, true);
        QJsonObject judged = co_await std::move(readTask);
        co_return judged;
    });
    const QJsonObject answer = co_await std::move(sending);
    // The value is only checked to be text; what it names is left to the caller.
    const QJsonValue avatar = answer.value(QLatin1String("avatar"));
    if (!avatar.isString())
        throw std::runtime_error("answer without the text avatar");
    co_return avatar.toString();
}

// --- Addresses and headers ----------------------------------------------------------------------

QUrl Api::fileUrl(const QString &fileId, bool thumb) const
{
    Query query;
    if (thumb)
        query.append({QStringLiteral("thumb"), QStringLiteral("1")});
    return _u(ApiPath("/api/v1/files/") + fileId, query);
}

QUrl Api::linkImageUrl(const QString &url) const
{
    return _u("/api/v1/linkimage", {{QStringLiteral("u"), url}});
}

QUrl Api::speechUrl(qint64 chatId, const QString &speechId, int segment, std::optional<QString> format, bool m4a) const
{
    Query query;
    // An explicit format beats the m4a switch: "mp3" with m4a set asks for mp3. With neither, the
    // parameter is left out and the choice is the server's.
    if (format)
        query.append({QStringLiteral("format"), *format});
    else if (m4a)
        query.append({QStringLiteral("format"), QStringLiteral("m4a")});
    return _u(chatPath(chatId) + "/speech/" + speechId + "/" + segment, query);
}

QUrl Api::voiceSampleUrl(const QString &voiceId) const
{
    return _u(ApiPath("/api/v1/voices/") + voiceId + "/sample");
}

HeaderList Api::imageHeaders() const
{
    // Takes the ticket at hand without waiting for a new one, since this method cannot suspend;
    // playerPass is the way to get a renewed one. With no ticket or token the list is empty, so no
    // bare "Bearer " header is sent.
    const QString bearer = tickets ? tickets->ticket() : token;
    if (bearer.isEmpty())
        return {};
    return {{"Authorization", "Bearer " + bearer.toUtf8()}};
}

QCoro::Task<Api::PlayerPass> Api::playerPass(bool renew)
{
    if (!tickets)
        throw std::logic_error("playerPass is for node clients");
    // The wait runs on this local copy, so a change of the tickets member meanwhile does not alter
    // which box is asked.
    auto box = tickets;
    auto task = box->freshUntil(120'000, renew);
    const TicketBox::Ticket ticket = co_await std::move(task);
    // The expiry goes with the header, so the holder can tell when it has to ask for another pass.
    co_return PlayerPass{{{"Authorization", "Bearer " + ticket.ticket.toUtf8()}}, ticket.expiryMs};
}

// --- Stored files -------------------------------------------------------------------------------

namespace {
// A file body is read ahead this far at most: memory stays flat however big the file is.
constexpr qint64 kFileReadAhead = 1 << 20;
} // namespace

QCoro::Task<ApiReply> Api::openFile(QString fileId, AbortSignal abort)
{
    auto opening = reportingNoConnection([&]() -> QCoro::Task<ApiReply> {
        QUrl url = fileUrl(fileId);
        // Starts from the query already in the address, so download=1 is added to it and does not
        // replace it.
        QUrlQuery query(url);
        query.addQueryItem(QStringLiteral("download"), QStringLiteral("1"));
        url.setQuery(query);
        auto passTask = _pass();
        const HeaderList headers = co_await std::move(passTask);
        auto headersTask = _headers(
            [=](const AbortSignal &) {
                OutgoingRequest out;
                out.request = QNetworkRequest(url);
                _applyHeaders(out.request, headers);
                // The bytes as stored: a compressed body would not match the file's size or length.
                out.request.setRawHeader("Accept-Encoding", "identity");
                out.readAhead = kFileReadAhead;
                return out;
            },
            {.abortTrigger = abort});
        ApiReply reply = co_await std::move(headersTask);
        if (reply.status() > 299) { // a redirect is not followed: it is no file
            auto readTask = _read(reply, true);
            co_await std::move(readTask); // raises the server's error
        }
        // Handed over with its body unread: the request stays in flight, and bound to abort, until
        // the caller reads to the end, cancels or drops the last copy.
        co_return reply;
    });
    ApiReply reply = co_await std::move(opening);
    co_return reply;
}

QCoro::Task<QUrl> Api::fileLink(QString fileId)
{
    // Without tickets the plain file address serves as the link and no request is made.
    if (!tickets)
        co_return fileUrl(fileId);
    auto task = _send("POST", ApiPath("/api/v1/files/") + fileId + "/link");
    const QJsonObject answer = co_await std::move(task);
    const QJsonValue url = answer.value(QLatin1String("url"));
    if (!url.isString())
        throw std::runtime_error("answer without the text url");
    // A path such as "/f/1" takes the scheme and host of origin, but a full address replaces them
    // both. That is why the scheme is tested on the resolved link and not on the text of the
    // answer.
    const QUrl link = origin.resolved(QUrl(url.toString()));
    // The link is fetched like any file of the server; a node cannot point it at a local file.
    if (link.scheme() != QLatin1String("https") && link.scheme() != QLatin1String("http"))
        throw std::runtime_error("file link that is not an http(s) address");
    co_return link;
}

QCoro::Task<> Api::checkFile(QString fileId)
{
    auto checking = reportingNoConnection([&]() -> QCoro::Task<> {
        const QUrl url = fileUrl(fileId);
        auto passTask = _pass();
        HeaderList headers = co_await std::move(passTask);
        // Asks for the first byte only. A server that ignores the range answers 200 with the whole
        // file, which also passes the test below, and cancel() then drops the body.
        headers.append(qMakePair(QByteArray("Range"), QByteArray("bytes=0-0")));
        auto headersTask = _headers([=](const AbortSignal &) {
            OutgoingRequest out;
            out.request = QNetworkRequest(url);
            _applyHeaders(out.request, headers);
            return out;
        });
        ApiReply reply = co_await std::move(headersTask);
        if (reply.status() < 300) {
            reply.cancel(); // only the presence was asked; release the request
            co_return;
        }
        // Reached for a redirect or an error; reading the answer this way raises the server's own
        // error to the caller.
        auto readTask = _read(reply, true);
        co_await std::move(readTask);
    });
    co_await std::move(checking);
}

// Reports failure through its result instead of throwing, so a caller looks at the status and
// bytes. The headers are the caller's, and no pass is fetched here.
QCoro::Task<Api::PictureFetch> Api::fetchPicture(QUrl url, HeaderList headers)
{
    PictureFetch result;
    try {
        auto headersTask = _headers([=](const AbortSignal &) {
            OutgoingRequest out;
            out.request = QNetworkRequest(url);
            _applyHeaders(out.request, headers);
            return out;
        });
        ApiReply reply = co_await std::move(headersTask);
        result.status = reply.status();
        // The body is read for an error status too, which releases the request, but its bytes are
        // kept only for 200 to 299. An error page therefore cannot be mistaken for a picture,
        // while the status still tells what happened.
        auto body = reply.readAll();
        QByteArray bytes = co_await std::move(body);
        if (result.status >= 200 && result.status <= 299)
            result.bytes = std::move(bytes);
    } catch (const std::exception &) {
        // No connection, a deadline or a broken body: nothing arrived.
        result = PictureFetch{};
    }
    co_return result;
}

} // namespace doz
