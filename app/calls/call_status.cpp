/*
 * Turns the state of a call into the one line the user reads. callElapsed derives a running time
 * from the controller's answer and end times; callStatusText takes such a value as an argument, so
 * it reads no clock itself, and picks a text by phase. An ended call goes on to endedText, which
 * tries the more specific explanations first and falls back to a plain ending with the length when
 * there is one. Nothing is stored between calls.
 */
#include "calls/call_status.h"

#include "calls/call_controller.h"
#include "l10n/l10n.h"
#include "models/chat_summary.h"
#include "voice_chat/clock_label.h"

#include <QVariant>

#include <algorithm>
#include <utility>

namespace doz {

namespace {

QString clockOf(std::chrono::milliseconds elapsed)
{
    return clockLabel(std::chrono::duration_cast<std::chrono::microseconds>(elapsed));
}

QString peerName(const CallController &controller)
{
    return controller.peer() ? controller.peer()->name() : QString();
}

// The first row that matches wins: who took the call, then the server's code, then the reason.
QString endedText(const CallController &controller, std::optional<std::chrono::milliseconds> elapsed)
{
    // Two levels: no value means no other device took the call, while an empty string means one
    // did but has no name to show.
    if (const std::optional<QString> &device = controller.takenOn()) {
        if (device->isEmpty())
            return doz::tr("Đã nhấc trên máy khác");
        return doz::trf("Đã nhấc trên {device}", {{QStringLiteral("device"), *device}});
    }
    const TrValues name{{QStringLiteral("name"), peerName(controller)}};
    // All rows are formatted with the same name value, so a row may use {name} or leave it out.
    static const std::pair<const char *, const char *> kCodes[] = {
        {"privacy", "{name} chưa nhận cuộc gọi từ bạn"},
        {"you_blocked", "Bỏ chặn để gọi"},
        {"rate_limited", "Bạn gọi quá nhiều lần, thử lại sau ít phút"},
        {"new_account", "Tài khoản mới chưa gọi được người lạ"},
        {"calls_off", "Gọi thoại đang tắt"},
        {"offline", "Chưa có mạng nên chưa gọi được, thử lại nhé"},
        {"max_duration", "Cuộc gọi đã quá 4 giờ nên tự kết thúc"},
    };
    // A code without a row here is not an error: the loop ends without a match and the end reason
    // decides.
    if (const std::optional<QString> &code = controller.endCode())
        for (const auto &[key, text] : kCodes)
            if (*code == QLatin1String(key))
                return doz::trf(text, name);
    // A case that breaks has nothing to add to a plain ending. A failed call that had been
    // answered, for example, breaks and then shows how long it ran.
    if (const std::optional<CallEndReason> reason = controller.endReason()) {
        switch (*reason) {
        case CallEndReason::busy:
            return doz::tr("Máy bận");
        case CallEndReason::unreachable:
            return controller.incoming() ? doz::tr("Cuộc gọi nhỡ")
                                         : doz::tr("Không liên lạc được — đã báo cuộc gọi nhỡ");
        case CallEndReason::timeout:
            return controller.incoming() ? doz::tr("Cuộc gọi nhỡ") : doz::tr("Không trả lời");
        case CallEndReason::cancel:
            if (controller.incoming())
                return doz::tr("Cuộc gọi nhỡ");
            break;
        case CallEndReason::failed:
            if (!controller.answeredAt())
                return doz::tr("Chưa gọi được, thử lại nhé");
            break;
        case CallEndReason::decline:
            if (!controller.incoming())
                return doz::trf("{name} đã từ chối cuộc gọi", name);
            break;
        case CallEndReason::hangup:
            break;
        }
    }
    if (!elapsed)
        return doz::tr("Đã kết thúc");
    return doz::trf("Đã kết thúc · {time}", {{QStringLiteral("time"), clockOf(*elapsed)}});
}

} // namespace

std::optional<std::chrono::milliseconds> callElapsed(const CallController &controller, const QDateTime &at)
{
    const std::optional<QDateTime> &answered = controller.answeredAt();
    if (!answered)
        return std::nullopt;
    QDateTime until = at;
    // An ended call's time stands still at its end, whatever at is; without an end time it still
    // counts up to at.
    if (controller.phase() == CallPhase::ended && controller.endedAt())
        until = *controller.endedAt();
    // The answer time can lie after until, for instance when the clock was set back: answered at
    // 10:00:02 and asked at 10:00:00 gives -2000 ms, which becomes 0.
    return std::chrono::milliseconds(std::max<qint64>(0, answered->msecsTo(until)));
}

QString callStatusText(const CallController &controller, std::optional<std::chrono::milliseconds> elapsed)
{
    switch (controller.phase()) {
    case CallPhase::idle:
        return doz::tr("Chưa bật được micro");
    case CallPhase::outgoing:
        return doz::tr("Đang gọi…");
    case CallPhase::ringingOut:
        return doz::tr("Đang đổ chuông…");
    case CallPhase::incoming:
        return doz::tr("Gọi thoại DOZ Chat");
    case CallPhase::connecting:
        return doz::tr("Đang nối…");
    case CallPhase::active:
        return clockOf(elapsed.value_or(std::chrono::milliseconds(0)));
    case CallPhase::reconnecting:
        return doz::tr("Đang nối lại…");
    case CallPhase::ended:
        return endedText(controller, elapsed);
    }
    return {};
}

} // namespace doz
