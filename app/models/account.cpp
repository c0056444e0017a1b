#include "models/account.h"

#include "models/json_read.h"

namespace doz {

using namespace json;

ServerFeatures ServerFeatures::fromJson(const QJsonValue &value)
{
    ServerFeatures f;
    if (!value.isObject())
        return f;
    const QJsonObject o = value.toObject();
    f.stt = _bool(at(o, "stt"));
    f.tts = _bool(at(o, "tts"));
    f.voiceChat = _bool(at(o, "voice_chat"));
    f.peopleChat = _bool(at(o, "people_chat"));
    f.calls = _bool(at(o, "calls"));
    f.groupFiles = _bool(at(o, "group_files"));
    f.groupCalls = _bool(at(o, "group_calls"));
    f.pushFcm = _bool(at(o, "push_fcm"));
    f.raw = o;
    return f;
}

AccountLimits AccountLimits::fromJson(const QJsonValue &value)
{
    AccountLimits l;
    if (!value.isObject())
        return l;
    const QJsonObject o = value.toObject();
    const QJsonValue bytes = at(o, "file_bytes");
    if (isInt(bytes) && bytes.toInteger() >= 1)
        l.fileBytes = bytes.toInteger();
    const QJsonValue store = at(o, "store");
    if (store.isObject()) {
        const QJsonValue url = store.toObject().value(QLatin1StringView("url"));
        if (url.isString() && !url.toString().isEmpty())
            l.store = store.toObject();
    }
    return l;
}

Account Account::fromJson(const QJsonObject &o)
{
    Account a;
    a.id = strictInt(o, "id");
    a.username = strictText(o, "username");
    a.name = defaultedText(o, "name", a.username);
    a.avatar = defaultedText(o, "avatar");
    a.about = tolerantText(at(o, "about"));
    a.features = ServerFeatures::fromJson(at(o, "features"));
    a.limits = AccountLimits::fromJson(at(o, "limits"));
    return a;
}

Account Account::withAvatar(const QString &avatarId) const
{
    Account a = *this;
    a.avatar = avatarId;
    return a;
}

Account Account::withAbout(const QString &text) const
{
    Account a = *this;
    a.about = text;
    return a;
}

std::optional<CopyFailed> CopyFailed::tryParse(const QJsonObject &frame)
{
    const auto botId = intOrNone(at(frame, "bot_id"));
    const auto sourceId = intOrNone(at(frame, "source_id"));
    if (!botId || !sourceId)
        return std::nullopt;
    return CopyFailed{*botId, *sourceId, intOrNone(at(frame, "source_chat"))};
}

} // namespace doz
