#pragma once

// What views observe of one download: its phase, the bytes so far and expected, and the text of a
// failure; and the two errors a download ends with besides the server's own.

#include <QHashFunctions>
#include <QString>

#include <exception>
#include <optional>

namespace doz {

enum class DownloadPhase { waiting, running, done, failed, cancelled };

struct DownloadProgress {
    DownloadPhase phase = DownloadPhase::waiting;
    qint64 received = 0; // bytes written so far
    qint64 total = 0;    // bytes expected; 0 before the answer is known
    QString error;       // empty when there is none and when the download was cancelled

    // None below a total of 1; otherwise received over total, within 0..1.
    std::optional<double> fraction() const;
    bool operator==(const DownloadProgress &) const = default;
};

size_t qHash(const DownloadProgress &progress, size_t seed = 0);

// The download was cancelled; it carries nothing.
class DownloadCancelled : public std::exception {
public:
    const char *what() const noexcept override { return "DownloadCancelled"; }
};

// A download failed for a reason other than the server's answer; its text is the wrapped error's.
class DownloadFailed : public std::exception {
public:
    explicit DownloadFailed(QString text, std::exception_ptr cause = nullptr);
    const char *what() const noexcept override { return _what.constData(); }

    QString text;
    std::exception_ptr cause;

private:
    QByteArray _what;
};

// The text a failed download shows: the server's message, the connection's error, or the wrapped one.
QString downloadErrorText(const std::exception_ptr &error);

} // namespace doz
