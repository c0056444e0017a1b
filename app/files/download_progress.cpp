/*
 * Turns download state and errors into what views can show: a fraction for a progress bar and a
 * text for a failure.
 */
#include "files/download_progress.h"

#include "api/api_exception.h"

#include <QByteArray>

#include <algorithm>

namespace doz {

std::optional<double> DownloadProgress::fraction() const
{
    // With 50 of 200 bytes the result is 0.25. A total of 0 gives none, which also avoids dividing
    // by zero, and 250 of 200 is held at 1.0.
    if (total < 1)
        return std::nullopt;
    return std::clamp(double(received) / double(total), 0.0, 1.0);
}

size_t qHash(const DownloadProgress &progress, size_t seed)
{
    return qHashMulti(seed, int(progress.phase), progress.received, progress.total, progress.error);
}

DownloadFailed::DownloadFailed(QString text, std::exception_ptr cause)
    : text(std::move(text)), cause(std::move(cause)), _what(this->text.toUtf8())
{
}

QString downloadErrorText(const std::exception_ptr &error)
{
    if (!error)
        return QString();
    // Rethrowing is how the stored error's type is found. The std::exception handler must stay
    // behind the specific ones, or it would take DownloadCancelled and show its what() text.
    try {
        std::rethrow_exception(error);
    } catch (const DownloadCancelled &) {
        return QString();
    } catch (const DownloadFailed &e) {
        return e.text;
    } catch (const ApiException &e) {
        return e.message;
    } catch (const TransportError &e) {
        return e.text;
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace doz
