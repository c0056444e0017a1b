/*
 * Serves the routes that hide and show a chat's plan, and keeps the plans and hide times by chat
 * id. Both maps feed the pin-bar filler and the "plan" frames, so a hide request shows in the next
 * bar or frame built after it. The static builders touch neither map: they only assemble plan,
 * item, job and question records. The demo data is built from them, with times counted back from a
 * given moment, and a timer broadcasts the demo jobs as "typing" frames.
 */
#include "support/stand_in_plans.h"

#include "support/stand_in_messages.h"

#include "engine/clock.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <iterator>

namespace doz::test {

namespace {

// Anchored at both ends, so that only this exact path matches; the optional minus lets negative
// chat ids through, as in "/api/v1/chats/-5/plan/hidden".
const QRegularExpression kHiddenPath(QStringLiteral("^/api/v1/chats/(-?\\d+)/plan/hidden$"));

} // namespace

StandInPlans::StandInPlans(StandIn &server) : _server(server)
{
    // Both handlers hold a bare this, so the object must outlive any request the server may still
    // route to them.
    server.onMatch("PUT", kHiddenPath).handle([this](const RecordedRequest &r) { return hide(r); });
    server.onMatch("DELETE", kHiddenPath).handle([this](const RecordedRequest &r) { return show(r); });
}

void StandInPlans::set(qint64 chat, const QJsonObject &plan)
{
    // Replaces an earlier plan but leaves the hide time alone: a chat hidden before stays hidden
    // under its new plan until a DELETE comes.
    _plans.insert(chat, plan);
}

void StandInPlans::clear(qint64 chat)
{
    _plans.remove(chat);
}

QJsonValue StandInPlans::planOf(qint64 chat) const
{
    // An explicit null, because inserting an undefined value into a QJsonObject removes the key,
    // and barPart needs "plan" to stay in the bar.
    const auto found = _plans.constFind(chat);
    return found == _plans.cend() ? QJsonValue(QJsonValue::Null) : QJsonValue(*found);
}

std::function<void(qint64, QJsonObject &)> StandInPlans::barPart() const
{
    // The maps are read when the function is called, not when it is made, so one function handed
    // out early follows later set, clear and hide calls. It must not be called after this object
    // is gone.
    return [this](qint64 chat, QJsonObject &bar) {
        bar.insert("plan", planOf(chat));
        bar.insert("hidden_at", hiddenAt(chat));
    };
}

QJsonObject StandInPlans::frame(qint64 chat) const
{
    // Unlike the bar, a frame leaves out what the chat does not have: chat 200 with no plan and no
    // hide time gives just {"type": "plan", "bot_id": 200}.
    QJsonObject out{{"type", "plan"}, {"bot_id", chat}};
    if (_plans.contains(chat))
        out.insert("plan", _plans.value(chat));
    // Zero is what hiddenAt returns for a chat with no entry, so it doubles as "not hidden".
    if (hiddenAt(chat) > 0)
        out.insert("hidden_at", hiddenAt(chat));
    return out;
}

// The plan comes from this object's maps even when via names another server; only the socket
// changes.
void StandInPlans::pushPlan(qint64 chat, StandIn *via) const
{
    (via ? via : &_server)->ws().broadcastJson(frame(chat));
}

Reply StandInPlans::hide(const RecordedRequest &request)
{
    const qint64 chat = StandInMessages::chatOf(request);
    const QJsonValue planId = request.json().toObject().value("plan_id");
    // The contains check has to come first: with no plan stored and no "plan_id" in the body, both
    // sides would be undefined and compare equal. A request naming a plan that has since been
    // replaced gets the 404 too, and the hide time stays as it was.
    if (!_plans.contains(chat) || planId != _plans.value(chat).value("plan_id"))
        return Reply::json(404, QJsonObject{{"error", "no_plan"}});
    // Seconds with a fraction, so 1500 ms is kept as 1.5; hiding again overwrites the earlier
    // time.
    _hiddenAt.insert(chat, double(Clock::current().nowMs()) / 1000.0);
    return Reply::json(200, QJsonObject{{"ok", true}});
}

Reply StandInPlans::show(const RecordedRequest &request)
{
    // Showing a chat that is not hidden succeeds as well, since removing a missing key does
    // nothing.
    _hiddenAt.remove(StandInMessages::chatOf(request));
    return Reply::json(200, QJsonObject{{"ok", true}});
}

QJsonObject StandInPlans::plan(const QString &planId, qint64 revision, const QList<std::pair<qint64, QString>> &groups,
                               const QJsonArray &items, const QJsonArray &unfiled)
{
    QJsonArray groupList;
    for (const auto &[id, title] : groups)
        groupList.append(QJsonObject{{"id", id}, {"title", title}});
    return QJsonObject{{"v", 1},         {"plan_id", planId}, {"revision", revision}, {"groups", groupList},
                       {"items", items}, {"unfiled", unfiled}};
}

QJsonObject StandInPlans::item(qint64 id, qint64 group, const QString &title, const QString &status,
                               const QJsonObject &times)
{
    // Starting from times lets it carry extra fields such as "job" or "note", while the named
    // arguments, inserted afterwards, win over equal keys.
    QJsonObject out = times;
    out.insert("id", id);
    out.insert("group", group);
    out.insert("title", title);
    out.insert("status", status);
    return out;
}

QJsonObject StandInPlans::job(const QString &id, const QString &state, const QJsonObject &times)
{
    QJsonObject out = times;
    out.insert("id", id);
    out.insert("state", state);
    return out;
}

QJsonObject StandInPlans::demoQuestion(qint64 id, qint64 chat, qint64 dateSecs, int round, bool scored)
{
    struct Round {
        const char *text;
        const char *labels[3];
        int recommended;
        int scores[3];
    };
    // Scores stand in the order of the labels, and recommended is an index into them counted from
    // 0.
    static const Round rounds[] = {
        {"Hôm nay anh muốn em làm gì trước?",
         {"Gửi báo cáo tuần", "Gọi cho chị Lan", "Xem lại bản thiết kế"},
         0,
         {52, 18, 30}},
        {"Bản thiết kế nên gửi cho ai xem trước?", {"Chị Lan", "Anh Minh", "Cả nhóm dự án"}, 2, {25, 55, 20}},
    };
    // Texts repeat by turns, but the callback data keeps the round as given: round 2 shows the
    // first text again with "clpick:2:0", so its buttons differ from those of round 0.
    const Round &r = rounds[round % std::size(rounds)];
    QJsonArray options;
    QJsonArray buttons;
    for (int i = 0; i < 3; ++i) {
        const QString data = QStringLiteral("clpick:%1:%2").arg(round).arg(i);
        options.append(QJsonObject{{"data", data}, {"label", r.labels[i]}});
        // Each button is wrapped in an array of its own.
        buttons.append(QJsonArray{QJsonObject{{"text", r.labels[i]}, {"callback_data", data}}});
    }
    QJsonObject choice{{"v", 1},
                       {"options", options},
                       {"recommended", r.recommended},
                       {"state", scored ? "scored" : "pending"},
                       {"listed", true}};
    if (scored)
        choice.insert("scores", QJsonArray{r.scores[0], r.scores[1], r.scores[2]});
    // The server lists the options under the text for clients that draw no cards.
    QString text = QString::fromUtf8(r.text) + QStringLiteral("\n");
    // Numbers start at 1 here while the callback data counts from 0; in round 1 the last line
    // reads "3. ⭐ Cả nhóm dự án".
    for (int i = 0; i < 3; ++i)
        text += QStringLiteral("\n%1. %2%3").arg(i + 1).arg(i == r.recommended ? "⭐ " : "").arg(r.labels[i]);
    return QJsonObject{{"id", id},         {"bot_id", chat},   {"sender", "bot"},   {"text", text},
                       {"date", dateSecs}, {"choice", choice}, {"buttons", buttons}};
}

bool StandInPlans::answersDemo(const QJsonObject &question, const QString &reply)
{
    for (const QJsonValue &option : question.value("choice").toObject().value("options").toArray()) {
        const QString label = option.toObject().value("label").toString();
        // The blank line after the label keeps a mere prefix from counting: "Chị Lan" and "Chị
        // Lan" followed by a blank line and more text match, "Chị Lan ơi" does not.
        if (reply == label || reply.startsWith(label + QStringLiteral("\n\n")))
            return true;
    }
    return false;
}

QJsonObject StandInPlans::demoPicked(const QJsonObject &question, const QString &data)
{
    QJsonObject choice = question.value("choice").toObject();
    const QJsonArray options = choice.value("options").toArray();
    for (qsizetype i = 0; i < options.size(); ++i) {
        if (options[i].toObject().value("data").toString() != data)
            continue;
        // Works on copies, so the caller's question is unchanged; the edited choice must be
        // inserted back, as it is not a reference into the record.
        QJsonObject picked = question;
        choice.insert("state", "picked");
        choice.insert("picked", i);
        picked.insert("choice", choice);
        picked.insert("text", question.value("text").toString() + QStringLiteral("\n\n✅ Đã chọn: ")
                                  + options[i].toObject().value("label").toString());
        return picked;
    }
    return {};
}

QJsonObject StandInPlans::demoPlan(double now)
{
    // Minutes back from now, in seconds: with now at 10000, ago(12) is 9280.
    const auto ago = [now](double minutes) { return now - minutes * 60; };
    // The id and the 12 minutes must agree with demoJobs, which lists the same job live.
    QJsonObject running = job("j-build-7", "running", {{"started_at", ago(12)}});
    running.insert("kind", "cmd");
    QJsonObject lost = job("j-sync-3", "stopped", {{"started_at", ago(50)}, {"ended_at", ago(20)}});
    lost.insert("exit_code", 137);
    QJsonArray items{
        item(1, 1, "Đọc yêu cầu của khách", "done", {{"created_at", ago(240)}, {"ended_at", ago(200)}}),
        item(2, 1, "Vẽ luồng màn hình đăng ký", "doing",
             {{"created_at", ago(230)}, {"started_at", ago(12)}, {"job", running}}),
        item(3, 1, "Soát lại câu chữ", "review", {{"created_at", ago(220)}, {"started_at", ago(90)}}),
        item(4, 2, "Dựng máy chủ thử", "deployed",
             {{"created_at", ago(210)}, {"started_at", ago(180)}, {"ended_at", ago(100)}}),
        item(5, 2, "Đồng bộ dữ liệu cũ", "doing",
             {{"created_at", ago(200)}, {"started_at", ago(50)}, {"job", lost}, {"note", "hết bộ nhớ, chờ tăng RAM"}}),
        item(6, 3, "Viết hướng dẫn dùng", "pending", {{"created_at", ago(190)}}),
        item(7, 3, "Quay video giới thiệu", "pending", {{"created_at", ago(185)}}),
        item(8, 3, "Gửi thư mời dùng thử", "cancelled", {{"created_at", ago(180)}, {"ended_at", ago(30)}}),
    };
    // Earlier work, a day old and more: the board's done list, in pages.
    static const char *const earlier[] = {"Sửa lỗi đăng nhập", "Đổi màu nút gửi", "Thêm nhật ký máy chủ",
                                          "Viết thử nghiệm tải", "Dịch trang giới thiệu"};
    // Ids run from 101 to 220 and groups cycle through 1, 2, 3. Every ninth item is cancelled, the
    // first being id 109. Each one took 100 minutes; the first ended 1500 minutes (25 hours) ago
    // and each next one 300 minutes earlier.
    for (int i = 0; i < 120; ++i)
        items.append(item(101 + i, 1 + i % 3,
                          QStringLiteral("%1 (%2)").arg(QString::fromUtf8(earlier[i % 5])).arg(i + 1),
                          i % 9 == 8 ? "cancelled" : "done",
                          {{"created_at", ago(1600 + i * 300)}, {"ended_at", ago(1500 + i * 300)}}));
    const QJsonArray unfiled{
        QJsonObject{{"title", "Dọn tệp tạm"}, {"job", job("j-clean-1", "running", {{"started_at", ago(4)}})}},
    };
    QJsonObject out = plan("demo0001", 12, {{1, "Thiết kế"}, {2, "Máy chủ"}, {3, "Ra mắt"}}, items, unfiled);
    out.insert("created_at", ago(240));
    out.insert("updated_at", ago(4));
    return out;
}

QJsonArray StandInPlans::demoJobs(double start, double now)
{
    // Both started with the demo plan's jobs; counts grow with each frame.
    const qint64 t = qint64(now);
    // Counted from start, not now, so the start time is the same in each frame and equals the one
    // in a demoPlan made at start.
    const qint64 build = qint64(start) - 12 * 60;
    // Grows by 150 a second: at now == start the build is 720 seconds old, which gives 108000. The
    // counts derived from it never shrink while now moves forward.
    const qint64 grown = (t - build) * 150;
    const int step = int(std::min<qint64>(1 + (t - build) / 240, 4));
    const QJsonObject buildJob{
        {"title", "Vẽ luồng màn hình đăng ký"},
        {"id", "j-build-7"},
        {"status", "đang dựng khung màn hình"},
        {"started_at", build},
        {"kind", "claude"},
        {"model", "opus-4"},
        {"fam", "claude"},
        {"tok", QJsonObject{{"i", 40'000 + grown},
                            {"o", 3'000 + grown / 20},
                            {"cr", 30'000 + grown / 2},
                            {"cw", 4'000},
                            {"r", 900},
                            {"n", 14},
                            {"at", t - 20},
                            {"mid", "opus-4-1"},
                            {"eff", "high"},
                            {"sub", 1}}},
        {"eta", QJsonObject{{"m", "range"},
                            {"at", t - 30},
                            {"a", t + 6 * 60},
                            {"c", t + 11 * 60},
                            {"b", t + 20 * 60},
                            {"n", 7},
                            {"src", "hist+step"},
                            {"step", QJsonArray{step, 4}}}},
    };
    // Pairs with the unfiled job of demoPlan: same title, same id, started 4 minutes before the
    // plan's moment.
    const QJsonObject cleanJob{
        {"title", "Dọn tệp tạm"},
        {"id", "j-clean-1"},
        {"status", "xoá bản dựng cũ"},
        {"started_at", qint64(start) - 4 * 60},
        {"kind", "command"},
        {"eta", QJsonObject{{"m", "wait"}, {"at", t - 10}, {"wait", 120}, {"why", "chờ ổ đĩa rảnh"}}},
    };
    return {buildJob, cleanJob};
}

void StandInPlans::runDemoWork(qint64 chat, QObject *owner)
{
    // Owner is both the timer's parent and the connection's context, so deleting it ends the
    // pushes. The callback also uses this, which therefore has to live as long as owner does.
    auto *timer = new QTimer(owner);
    // Read once, so that later frames keep their start times while now is read afresh for each.
    const double start = double(QDateTime::currentSecsSinceEpoch());
    const auto push = [this, chat, start] {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        _server.ws().broadcastJson(QJsonObject{{"type", "typing"},
                                               {"bot_id", chat},
                                               {"action", "typing"},
                                               {"from_name", "Trợ lý DOZ"},
                                               {"status", "đang làm kế hoạch"},
                                               {"started_at", qint64(start) - 12 * 60},
                                               {"jobs", demoJobs(start, double(now))}});
    };
    QObject::connect(timer, &QTimer::timeout, owner, push);
    timer->start(4000);
    // The timer first fires after 4 seconds; this call sends a frame at once.
    push();
}

} // namespace doz::test
