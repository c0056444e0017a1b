// Every endpoint operation against the stand-in: one row per operation with the request it must
// send (method, decoded path, decoded query in order, JSON body or none) and an answer it must
// read without failing. The rows are the reference of the wire.
#include "endpoint_test.h"
#include "state/blocks_state.h"

#include <gtest/gtest.h>

using namespace doz;
using namespace doz::test;

namespace {

// Undefined is kept apart from JSON null and from an empty object because the test branches on
// isUndefined(): a row with this value demands zero body bytes, while a row with QJsonObject{}
// goes through the JSON comparison. deleteGroup is listed with no body and leaveGroup with {}, so
// the two are not interchangeable.
const QJsonValue kNoBody(QJsonValue::Undefined); // the request has no body at all

// Rows are positional braces, so field order matters: path and query are both QString, and
// swapping them would still compile. call takes the Api as an argument, so building the table
// sends nothing until the test invokes a row. Its Task<> carries no value, which lets operations
// with different results share one column but leaves only failure visible to the test. Give query
// and body even when there is nothing to send: an omitted body would be a null QJsonValue, which
// isUndefined() does not match. reply may be omitted and is then an empty object.
struct WireRow {
    const char *name;
    std::function<QCoro::Task<>(Api &)> call;
    QByteArray method;
    QString path;
    QString query;
    QJsonValue body;
    QJsonObject reply = {};
};

// Builds the expected query for operations that send kCaps first. Queries are compared as text, so
// position counts: withCaps("limit=30") gives kCaps followed by &limit=30, which fits callHistory,
// whereas deleteFolder and searchMessages send kCaps after other parameters and their rows join
// the text by hand.
QString withCaps(const QString &rest = {})
{
    // With nothing to add, kCaps is returned without a trailing ampersand, which would otherwise
    // make the expected text differ. rest is appended as it stands, so it must already be decoded
    // and in sending order.
    return rest.isEmpty() ? kCaps : kCaps + "&" + rest;
}

// An operation gets a second row when its arguments change the shape of the request. recall sends
// for=me for a person but no query for a bot, pin without a choice sends {} instead of remember,
// and saveToSaved without a client id leaves the key out. Other rows fix how input is treated:
// person turns " @an " into an, while putAbout keeps its outer spaces, and joinGroup sends an
// unused invite as empty text. A new row needs a reply with whatever the operation requires to
// read its answer, since an omitted one is just {}.
QList<WireRow> rows()
{
    // Shared by the replies that carry a group. Its id 5 is the number kGroupChat takes in group
    // paths; where a path needs the plain chat id, as in saveChatPref and setFolderChat, the same
    // chat is written -1000000000005. Expected paths are spelled out in the rows, so changing this
    // object alters answers, not requests.
    const QJsonObject group{{"id", 5}, {"title", "Nhóm"}};
    // The answer for operations that return one changed message under the "message" key: edit,
    // retryTranscript and editTranscript. history instead lists bare message() objects inside its
    // "messages" array, so this wrapper does not fit there.
    const QJsonObject msg{{"message", message()}};
    return {
        // Account and session.
        {"me", [](Api &a) { return drop(a.me()); }, "GET", "/api/v1/me", kCaps, kNoBody, {{"user", user()}}},
        {"register", [](Api &a) { return drop(a.registerAccount("an", "pw", "An", true)); }, "POST", "/api/v1/register", "",
         QJsonObject{{"username", "an"}, {"password", "pw"}, {"name", "An"}, {"accept_terms", true}},
         {{"token", "t"}, {"user", user()}}},
        {"login", [](Api &a) { return drop(a.login("an", "pw")); }, "POST", "/api/v1/login", "",
         QJsonObject{{"username", "an"}, {"password", "pw"}}, {{"token", "t"}, {"user", user()}}},
        {"logout", [](Api &a) { return drop(a.logout()); }, "POST", "/api/v1/logout", "", kNoBody},
        {"deleteAccount", [](Api &a) { return drop(a.deleteAccount("pw")); }, "DELETE", "/api/v1/account", "",
         QJsonObject{{"password", "pw"}}},
        {"changePassword", [](Api &a) { return drop(a.changePassword("old", "new")); }, "POST", "/api/v1/password", "",
         QJsonObject{{"current", "old"}, {"new", "new"}}},
        {"putAbout", [](Api &a) { return drop(a.putAbout(" xin chào ")); }, "PUT", "/api/v1/me/about", "",
         QJsonObject{{"about", " xin chào "}}},
        {"choosePresetAvatar (bot)", [](Api &a) { return drop(a.choosePresetAvatar("cat", 9)); }, "PUT",
         "/api/v1/mybots/9/avatar", "", QJsonObject{{"avatar", "preset:cat"}}, {{"avatar", "preset:cat"}}},
        {"choosePresetAvatar (group wins over bot)",
         [](Api &a) { return drop(a.choosePresetAvatar("cat", 9, kGroupChat)); }, "PUT", "/api/v1/groups/5/avatar", "",
         QJsonObject{{"avatar", "preset:cat"}}, {{"avatar", "preset:cat"}}},
        {"removeAvatar", [](Api &a) { return drop(a.removeAvatar()); }, "DELETE", "/api/v1/me/avatar", "", kNoBody},
        {"avatarCatalog", [](Api &a) { return drop(a.avatarCatalog("")); }, "GET", "/api/v1/avatars/presets", "", kNoBody},
        {"privacy", [](Api &a) { return drop(a.privacy()); }, "GET", "/api/v1/privacy", "", kNoBody},
        {"putPrivacy", [](Api &a) { return drop(a.putPrivacy({{"call", "nobody"}})); }, "PUT", "/api/v1/privacy", "",
         QJsonObject{{"call", "nobody"}}},
        {"prefs", [](Api &a) { return drop(a.prefs()); }, "GET", "/api/v1/prefs", kCaps, kNoBody},
        {"saveSettings", [](Api &a) { return drop(a.saveSettings({{"sound", false}})); }, "PUT",
         "/api/v1/prefs/settings", kCaps, QJsonObject{{"sound", false}}},
        {"saveChatPref (plain chat id)", [](Api &a) { return drop(a.saveChatPref(kGroupChat, {{"mute", "always"}})); },
         "PUT", "/api/v1/prefs/chats/-1000000000005", kCaps, QJsonObject{{"mute", "always"}}},
        {"saveDraft", [](Api &a) { return drop(a.saveDraft(kPersonChat, "nháp")); }, "PUT", "/api/v1/drafts/42", "",
         QJsonObject{{"text", "nháp"}, {"device", Api::deviceId()}}},
        {"servers", [](Api &a) { return drop(a.servers()); }, "GET", "/api/v1/servers", "", kNoBody,
         {{"servers", QJsonArray{QJsonObject{{"url", "https://b.example"}}}}}},

        // Chats and messages.
        {"chats", [](Api &a) { return drop(a.chats()); }, "GET", "/api/v1/chats", kCaps, kNoBody,
         {{"chats", QJsonArray{QJsonObject{{"bot", bot()}}}}}},
        {"chatsWithMark", [](Api &a) { return drop(a.chatsWithMark()); }, "GET", "/api/v1/chats", kCaps, kNoBody,
         {{"chats", QJsonArray{}}}},
        {"history", [](Api &a) { return drop(a.history(kBotChat)); }, "GET", "/api/v1/chats/77/messages",
         "before=0&limit=50", kNoBody, {{"bot", bot()}, {"messages", QJsonArray{message()}}}},
        {"historyAround", [](Api &a) { return drop(a.historyAround(kGroupChat, 9)); }, "GET",
         "/api/v1/groups/5/messages", "around=9&limit=50", kNoBody, {{"group", group}, {"messages", QJsonArray{}}}},
        {"markRead", [](Api &a) { return drop(a.markRead(kBotChat, 9)); }, "POST", "/api/v1/chats/77/read", "",
         QJsonObject{{"up_to", 9}}},
        {"edit", [](Api &a) { return drop(a.edit(kPersonChat, 9, "sửa")); }, "PUT", "/api/v1/people/42/messages/9", "",
         QJsonObject{{"text", "sửa"}}, msg},
        {"recall (person, me)", [](Api &a) { return drop(a.recall(kPersonChat, 9, false)); }, "DELETE",
         "/api/v1/people/42/messages/9", "for=me", kNoBody},
        {"recall (bot: no query)", [](Api &a) { return drop(a.recall(kBotChat, 9, true)); }, "DELETE",
         "/api/v1/chats/77/messages/9", "", kNoBody},
        {"deleteMessages", [](Api &a) { return drop(a.deleteMessages(kPersonChat, {8, 9}, true)); }, "POST",
         "/api/v1/people/42/messages/delete", "", QJsonObject{{"ids", QJsonArray{8, 9}}, {"for", "both"}},
         {{"deleted", QJsonArray{8}}, {"gone", QJsonArray{9}}}},
        {"clearChat", [](Api &a) { return drop(a.clearChat(kBotChat, 9, true)); }, "POST", "/api/v1/chats/77/clear", "",
         QJsonObject{{"upto", 9}}},
        {"forward", [](Api &a) { return drop(a.forward(kPersonChat, kBotChat, {9}, "c1")); }, "POST",
         "/api/v1/people/42/forward", "", QJsonObject{{"from_chat", kBotChat}, {"ids", QJsonArray{9}}, {"client_id", "c1"}}},
        {"forwardToGroup", [](Api &a) { return drop(a.forwardToGroup(kGroupChat, kBotChat, {9}, "c1")); }, "POST",
         "/api/v1/groups/5/forward", "", QJsonObject{{"from_chat", kBotChat}, {"ids", QJsonArray{9}}, {"client_id", "c1"}}},
        {"saveToSaved", [](Api &a) { return drop(a.saveToSaved(kBotChat, {9}, QString("c2"))); }, "POST",
         "/api/v1/saved/save", "", QJsonObject{{"chat", kBotChat}, {"message_ids", QJsonArray{9}}, {"client_id", "c2"}}},
        {"saveToSaved (group: no client id)", [](Api &a) { return drop(a.saveToSaved(kGroupChat, {9})); }, "POST",
         "/api/v1/saved/save", "", QJsonObject{{"chat", kGroupChat}, {"message_ids", QJsonArray{9}}}},
        {"savedInfo", [](Api &a) { return drop(a.savedInfo()); }, "GET", "/api/v1/saved", "", kNoBody,
         {{"chat", QJsonObject{{"count", 3}}}}},
        {"pin", [](Api &a) { return drop(a.pin(kBotChat, 9, true)); }, "PUT", "/api/v1/chats/77/pins/9", "",
         QJsonObject{{"remember", true}}},
        {"pin (no choice)", [](Api &a) { return drop(a.pin(kBotChat, 9)); }, "PUT", "/api/v1/chats/77/pins/9", "",
         QJsonObject{}},
        {"unpin", [](Api &a) { return drop(a.unpin(kBotChat, 9)); }, "DELETE", "/api/v1/chats/77/pins/9", "", kNoBody},
        {"unpinAll", [](Api &a) { return drop(a.unpinAll(kBotChat)); }, "DELETE", "/api/v1/chats/77/pins", "", kNoBody},
        {"pinList", [](Api &a) { return drop(a.pinList(kBotChat, 50, true)); }, "GET", "/api/v1/chats/77/pins",
         "offset=50&limit=50&remember_only=1", kNoBody},
        {"pinBar", [](Api &a) { return drop(a.pinBar(kBotChat)); }, "GET", "/api/v1/chats/77/pinbar", "", kNoBody},
        {"seenBy", [](Api &a) { return drop(a.seenBy(kGroupChat, 9)); }, "GET", "/api/v1/groups/5/messages/9/seen", "",
         kNoBody},
        {"pressButton", [](Api &a) { return drop(a.pressButton(kBotChat, 9, "act:1")); }, "POST",
         "/api/v1/chats/77/callback", "", QJsonObject{{"message_id", 9}, {"data", "act:1"}}},
        {"consentNeeded", [](Api &a) { return drop(a.consentNeeded(kBotChat)); }, "GET", "/api/v1/consents/77", "",
         kNoBody},
        {"giveConsent", [](Api &a) { return drop(a.giveConsent(kBotChat)); }, "PUT", "/api/v1/consents/77", "", kNoBody},
        {"groupConsentNeeded", [](Api &a) { return drop(a.groupConsentNeeded(kGroupChat)); }, "GET",
         "/api/v1/groups/5/consents", "", kNoBody, {{"bots", QJsonArray{QJsonObject{{"id", 77}}}}}},
        {"giveGroupConsent", [](Api &a) { return drop(a.giveGroupConsent(kGroupChat, {77})); }, "PUT",
         "/api/v1/groups/5/consents", "", QJsonObject{{"bot_ids", QJsonArray{77}}}},
        {"showPlan", [](Api &a) { return drop(a.showPlan(kBotChat)); }, "DELETE", "/api/v1/chats/77/plan/hidden", "",
         kNoBody},
        {"hidePlan", [](Api &a) { return drop(a.hidePlan(kBotChat, "p1")); }, "PUT", "/api/v1/chats/77/plan/hidden", "",
         QJsonObject{{"plan_id", "p1"}}},

        // People, bots, groups, blocks, folders.
        {"contacts", [](Api &a) { return drop(a.contacts()); }, "GET", "/api/v1/contacts", "", kNoBody},
        {"person", [](Api &a) { return drop(a.person(" @an ")); }, "GET", "/api/v1/people/by-name/an", "", kNoBody,
         {{"person", QJsonObject{{"id", kPersonChat}}}}},
        {"putContact", [](Api &a) { return drop(a.putContact(kPersonChat, QString("Bạn"))); }, "PUT",
         "/api/v1/contacts/42", "", QJsonObject{{"alias", "Bạn"}},
         {{"contact", QJsonObject{{"person", QJsonObject{{"id", kPersonChat}}}}}}},
        {"putContact (no alias)", [](Api &a) { return drop(a.putContact(kPersonChat)); }, "PUT", "/api/v1/contacts/42",
         "", QJsonObject{}, {{"contact", QJsonObject{{"person", QJsonObject{{"id", kPersonChat}}}}}}},
        {"deleteContact", [](Api &a) { return drop(a.deleteContact(kPersonChat)); }, "DELETE", "/api/v1/contacts/42", "",
         kNoBody},
        {"searchPeople", [](Api &a) { return drop(a.searchPeople("an")); }, "GET", "/api/v1/people/search", "q=an",
         kNoBody},
        {"searchAccounts", [](Api &a) { return drop(a.searchAccounts("an")); }, "GET", "/api/v1/accounts", "q=an",
         kNoBody, {{"accounts", QJsonArray{QJsonObject{{"id", 3}}}}}},
        {"searchBots", [](Api &a) { return drop(a.searchBots("ro")); }, "GET", "/api/v1/bots", "q=ro", kNoBody,
         {{"bots", QJsonArray{bot()}}}},
        {"findBot", [](Api &a) { return drop(a.findBot("@robot")); }, "GET", "/api/v1/bots/robot", "", kNoBody,
         {{"bot", bot()}}},
        {"myBots", [](Api &a) { return drop(a.myBots()); }, "GET", "/api/v1/mybots", "", kNoBody, {{"bots", QJsonArray{}}}},
        {"createBot", [](Api &a) { return drop(a.createBot("robot", "Rô")); }, "POST", "/api/v1/mybots", "",
         QJsonObject{{"username", "robot"}, {"name", "Rô"}}, {{"bot", bot()}, {"token", "bt"}}},
        {"renameBot", [](Api &a) { return drop(a.renameBot(kBotChat, "Rô 2")); }, "POST", "/api/v1/mybots/77/name", "",
         QJsonObject{{"name", "Rô 2"}}, {{"bot", bot()}}},
        {"rotateToken", [](Api &a) { return drop(a.rotateToken(kBotChat)); }, "POST", "/api/v1/mybots/77/token", "",
         kNoBody, {{"token", "bt2"}}},
        {"deleteBot", [](Api &a) { return drop(a.deleteBot(kBotChat)); }, "DELETE", "/api/v1/mybots/77", "", kNoBody},
        {"botUsage", [](Api &a) { return drop(a.botUsage(kBotChat)); }, "GET", "/api/v1/chats/77/usage", "", kNoBody},
        {"searchGroups", [](Api &a) { return drop(a.searchGroups("nh")); }, "GET", "/api/v1/groups/search", "q=nh",
         kNoBody, {{"groups", QJsonArray{group}}}},
        {"findGroup (invite)", [](Api &a) { return drop(a.findGroup("inv", "")); }, "GET", "/api/v1/groups/find",
         "username=&invite=inv", kNoBody, {{"group", group}}},
        {"joinGroup", [](Api &a) { return drop(a.joinGroup("", "nhom")); }, "POST", "/api/v1/groups/join", "",
         QJsonObject{{"username", "nhom"}, {"invite", ""}}, {{"group", group}}},
        {"createGroup", [](Api &a) { return drop(a.createGroup("Nhóm", 3, {3, 4})); }, "POST", "/api/v1/groups", "",
         QJsonObject{{"title", "Nhóm"}, {"members", QJsonArray{3, 4}}, {"leader_id", 3}}, {{"group", group}}},
        {"createGroup (no leader)", [](Api &a) { return drop(a.createGroup("Nhóm", std::nullopt, {3})); }, "POST",
         "/api/v1/groups", "", QJsonObject{{"title", "Nhóm"}, {"members", QJsonArray{3}}}, {{"group", group}}},
        {"groupInfo", [](Api &a) { return drop(a.groupInfo(kGroupChat)); }, "GET", "/api/v1/groups/5", "", kNoBody,
         {{"group", group}}},
        {"updateGroup", [](Api &a) { return drop(a.updateGroup(kGroupChat, true, QString("nhom"))); }, "PUT",
         "/api/v1/groups/5/settings", "", QJsonObject{{"is_public", true}, {"username", "nhom"}}, {{"group", group}}},
        {"rotateInvite", [](Api &a) { return drop(a.rotateInvite(kGroupChat)); }, "POST",
         "/api/v1/groups/5/invite/rotate", "", QJsonObject{}, {{"group", group}}},
        {"leaveGroup", [](Api &a) { return drop(a.leaveGroup(kGroupChat)); }, "POST", "/api/v1/groups/5/leave", "",
         QJsonObject{}},
        {"deleteGroup", [](Api &a) { return drop(a.deleteGroup(kGroupChat)); }, "DELETE", "/api/v1/groups/5", "", kNoBody},
        {"addMember", [](Api &a) { return drop(a.addMember(kGroupChat, 3)); }, "POST", "/api/v1/groups/5/members", "",
         QJsonObject{{"account_id", 3}, {"role", "member"}}},
        {"removeMember", [](Api &a) { return drop(a.removeMember(kGroupChat, 3)); }, "DELETE",
         "/api/v1/groups/5/members/3", "", kNoBody},
        {"setRole", [](Api &a) { return drop(a.setRole(kGroupChat, 3, "admin")); }, "POST",
         "/api/v1/groups/5/members/3/role", "", QJsonObject{{"role", "admin"}}},
        {"blocks", [](Api &a) { return drop(a.blocks()); }, "GET", "/api/v1/blocks", "", kNoBody},
        {"block", [](Api &a) { return drop(a.block(3)); }, "PUT", "/api/v1/blocks/3", "", kNoBody,
         {{"blocks", QJsonArray{QJsonObject{{"id", 3}}}}}},
        {"unblock", [](Api &a) { return drop(a.unblock(3)); }, "DELETE", "/api/v1/blocks/3", "", kNoBody},
        {"report", [](Api &a) { return drop(a.report(3, kPersonChat, 9, "quấy rối", "abuse")); }, "POST",
         "/api/v1/reports", "",
         QJsonObject{{"reason", "abuse"}, {"chat_id", kPersonChat}, {"message_id", 9}, {"account_id", 3}, {"note", "quấy rối"}}},
        {"folders", [](Api &a) { return drop(a.folders()); }, "GET", "/api/v1/folders", kCaps, kNoBody},
        {"createFolder", [](Api &a) { return drop(a.createFolder(7, "Việc", "💼", {kBotChat})); }, "POST",
         "/api/v1/folders", kCaps,
         QJsonObject{{"version", 7}, {"title", "Việc"}, {"emoji", "💼"}, {"chats", QJsonArray{kBotChat}}},
         {{"version", 8}, {"created_id", 3}}},
        {"updateFolder", [](Api &a) { return drop(a.updateFolder(7, 3, {kBotChat}, "💼", "Việc")); }, "PUT",
         "/api/v1/folders/3", kCaps,
         QJsonObject{{"version", 7}, {"title", "Việc"}, {"emoji", "💼"}, {"chats", QJsonArray{kBotChat}}}},
        {"deleteFolder", [](Api &a) { return drop(a.deleteFolder(7, 3)); }, "DELETE", "/api/v1/folders/3",
         "version=7&" + kCaps, kNoBody},
        {"orderFolders", [](Api &a) { return drop(a.orderFolders(7, {3, 1})); }, "PUT", "/api/v1/folders/order", kCaps,
         QJsonObject{{"version", 7}, {"ids", QJsonArray{3, 1}}}},
        {"setFolderChat", [](Api &a) { return drop(a.setFolderChat(7, 3, kGroupChat, false)); }, "PUT",
         "/api/v1/folders/3/chats/-1000000000005", kCaps, QJsonObject{{"version", 7}, {"member", false}}},

        // Calls, voice, storage and sharing.
        {"turnTicket", [](Api &a) { return drop(a.turnTicket()); }, "POST", "/api/v1/calls/turn", "", kNoBody},
        {"reportCall", [](Api &a) { return drop(a.reportCall("c1", 5, QString("good"))); }, "POST",
         "/api/v1/calls/c1/report", "", QJsonObject{{"rating", 5}, {"quality", "good"}}},
        {"reportCall (nothing)", [](Api &a) { return drop(a.reportCall("c1")); }, "POST", "/api/v1/calls/c1/report", "",
         QJsonObject{}},
        {"callHistory", [](Api &a) { return drop(a.callHistory(30)); }, "GET", "/api/v1/calls", withCaps("limit=30"),
         kNoBody},
        {"callHistory (next page)", [](Api &a) { return drop(a.callHistory(30, 1700000000, QString("e9"))); }, "GET",
         "/api/v1/calls", withCaps("before=1700000000&before_id=e9&limit=30"), kNoBody},
        {"callsSeen", [](Api &a) { return drop(a.callsSeen()); }, "POST", "/api/v1/calls/seen", "", kNoBody},
        {"clearCalls", [](Api &a) { return drop(a.clearCalls()); }, "DELETE", "/api/v1/calls", "", kNoBody},
        {"deleteCall", [](Api &a) { return drop(a.deleteCall("e1")); }, "DELETE", "/api/v1/calls/e1", kCaps, kNoBody},
        {"createGroupCall", [](Api &a) { return drop(a.createGroupCall(5, "dev", "key")); }, "POST",
         "/api/v1/groups/5/call", kCaps, QJsonObject{{"public_key", "key"}, {"device_id", "dev"}}},
        {"joinCallRoom", [](Api &a) { return drop(a.joinCallRoom("r1", "dev", "key")); }, "POST",
         "/api/v1/call-rooms/r1/join", kCaps, QJsonObject{{"public_key", "key"}, {"device_id", "dev"}}},
        {"declineGroupCall", [](Api &a) { return drop(a.declineGroupCall("g1")); }, "POST",
         "/api/v1/group-calls/g1/decline", kCaps, kNoBody},
        {"manageCallRoom", [](Api &a) { return drop(a.manageCallRoom("r1", "mute", "id-1")); }, "POST",
         "/api/v1/call-rooms/r1/manage", kCaps, QJsonObject{{"action", "mute"}, {"identity", "id-1"}}},
        {"voices", [](Api &a) { return drop(a.voices()); }, "GET", "/api/v1/voices", "", kNoBody},
        {"startSpeech", [](Api &a) { return drop(a.startSpeech(kBotChat, 9, "v1", false)); }, "POST",
         "/api/v1/chats/77/messages/9/speech", "", QJsonObject{{"voice", "v1"}, {"stream", true}},
         {{"sid", "s1"}, {"segments", 3.7}}},
        {"startSpeech (voice mode)", [](Api &a) { return drop(a.startSpeech(kBotChat, 9, "v1", true)); }, "POST",
         "/api/v1/chats/77/messages/9/speech", "", QJsonObject{{"voice", "v1"}, {"voice_mode", true}, {"stream", true}},
         {{"sid", "s1"}, {"segments", 3}}},
        {"markListened", [](Api &a) { return drop(a.markListened(kGroupChat, 9)); }, "POST",
         "/api/v1/groups/5/messages/9/listened", "", QJsonObject{}},
        {"retryTranscript", [](Api &a) { return drop(a.retryTranscript(kBotChat, 9)); }, "POST",
         "/api/v1/chats/77/messages/9/transcript/retry", "", QJsonObject{}, msg},
        {"editTranscript", [](Api &a) { return drop(a.editTranscript(kBotChat, 9, "chữ")); }, "POST",
         "/api/v1/chats/77/messages/9/transcript", "", QJsonObject{{"text", "chữ"}}, msg},
        {"storageGet", [](Api &a) { return drop(a.storageGet({}, {{"older_than", "30"}})); }, "GET", "/api/v1/storage",
         "older_than=30", kNoBody},
        {"storageGet (files)", [](Api &a) { return drop(a.storageGet({"files"})); }, "GET", "/api/v1/storage/files", "",
         kNoBody},
        {"storageDelete", [](Api &a) { return drop(a.storageDelete({{"files", QJsonArray{"f1"}}})); }, "POST",
         "/api/v1/storage/delete", "", QJsonObject{{"files", QJsonArray{"f1"}}}},
        {"shareGet", [](Api &a) { return drop(a.shareGet({"L1", "where"})); }, "GET", "/api/v1/share-links/L1/where", "",
         kNoBody},
        {"shareSend (seen)", [](Api &a) { return drop(a.shareSend("POST", {"L1", "seen"}, QJsonObject{})); }, "POST",
         "/api/v1/share-links/L1/seen", "", QJsonObject{}},
        {"shareSend (delete)", [](Api &a) { return drop(a.shareSend("DELETE", {"L1"})); }, "DELETE",
         "/api/v1/share-links/L1", "", kNoBody},
        {"shared", [](Api &a) { return drop(a.shared(kPersonChat, "media")); }, "GET", "/api/v1/people/42/shared",
         "type=media", kNoBody},
        {"shared (next page)", [](Api &a) { return drop(a.shared(kPersonChat, "links", 500)); }, "GET",
         "/api/v1/people/42/shared", "type=links&before=500", kNoBody},

        // Message search.
        {"searchMessages (all chats)", [](Api &a) { return drop(a.searchMessages("an", {})); }, "GET",
         "/api/v1/chats/search", "q=an&limit=30&" + kCaps, kNoBody, {{"results", QJsonArray{}}}},
        {"searchMessages (first page of a chat)", [](Api &a) { return drop(a.searchMessages("an", {}, kGroupChat, true)); },
         "GET", "/api/v1/chats/search", "q=an&limit=30&" + kCaps + "&chat=-1000000000005&count=1", kNoBody,
         {{"results", QJsonArray{}}}},
        {"searchMessages (later page of a chat)",
         [](Api &a) { return drop(a.searchMessages("an", {}, kGroupChat, false, QString("cur"))); }, "GET",
         "/api/v1/chats/search", "q=an&limit=30&" + kCaps + "&chat=-1000000000005&cursor=cur", kNoBody,
         {{"results", QJsonArray{}}}},
    };
}

} // namespace

// Each row goes through the same cycle: reset the server and the token, register the one route the
// row expects, run the operation to its end, then compare the single recorded request with the
// row. Both directions are covered, since the request is compared field by field and the reply
// must be read without an error. Every row is answered with status 200, so refusals and broken
// answers are outside this table.
TEST(EndpointWire, EveryOperationSendsItsRequestAndReadsItsAnswer)
{
    // One server and one Api serve the whole table, which is why routes, recorded requests and the
    // token are all put back at the top of each iteration. Declared before api, the server is also
    // destroyed after it, so the client never outlives what it talks to.
    StandIn server;
    auto api = apiFor(server);
    // The list returned by rows() is a temporary that the range-for keeps alive until the loop
    // ends, so the row reference and the callable stored in it stay valid while the operation
    // runs.
    for (const WireRow &row : rows()) {
        // All rows share the same assertion lines, so a failure alone would not tell which
        // operation broke. The trace adds the row name to every message until this iteration's
        // scope ends; names therefore carry the variant in brackets, as in "pin (no choice)".
        SCOPED_TRACE(row.name);
        // Several rows use the same method and path with different replies: chats and
        // chatsWithMark both send GET /api/v1/chats, but only the first is answered with a bot.
        // Dropping earlier routes keeps one row from being answered with another's reply.
        server.clearRoutes();
        // The size check below counts from here. Without this reset the second row would already
        // find two requests and stop the test.
        server.clearRequests();
        // The route is built from the expected method and path, so the row's reply is offered only
        // where the operation is supposed to go. The query and body are not part of the route;
        // they are checked afterwards from the recorded request.
        addRoutes(server, {{row.method, row.path, 200, row.reply}});
        // This has to come before the call, because the authorization header is compared with this
        // exact value in every row, login and register included. The login row is answered with
        // token "t" and logout comes right after it, so without the reset logout would no longer
        // carry own-token.
        api->token = QStringLiteral("own-token"); // sign-in and sign-out rows change it

        // The callable only creates the task; finish drives it to its end and hands back a failure
        // as run.error instead of letting it escape, so the request can still be compared after a
        // reply that could not be read.
        auto run = finish(row.call(*api));
        // Only the absence of an error is checked, not the values read. The startSpeech row
        // answers segments with 3.7, for example: the row proves that a fractional number does not
        // make reading fail, but says nothing about the number it becomes. As an EXPECT it lets
        // the request checks below run too.
        EXPECT_FALSE(run.error) << "the answer was not read";
        // This one is an ASSERT because last() needs a recorded request. It leaves the whole test
        // function, so an operation that sends nothing, or sends twice, also keeps the rows after
        // it from running. The other checks are EXPECTs, so one row can report several differences
        // at once.
        ASSERT_EQ(server.requests().size(), 1);
        // With the count fixed at one, the last request is the row's only request. Use the
        // reference within this iteration only, as the next one clears the recorded requests.
        const RecordedRequest &request = server.last();
        EXPECT_EQ(request.method, row.method);
        // The path is compared after decoding, so rows hold readable text rather than percent
        // escapes. This is also where the chat kind shows: the same kind of call goes to
        // /people/42, /chats/77 or /groups/5 depending on the id passed in.
        EXPECT_EQ(request.path, row.path);
        // A text comparison, so both the order and the presence of parameters count: findGroup
        // must send the empty username= before invite=inv, and the first page of shared must not
        // send before at all. An empty expected text means no query.
        EXPECT_EQ(queryText(request), row.query);
        // Choosing the branch by the row rather than by the request keeps an unexpected body from
        // slipping through: for a kNoBody row the raw bytes must be empty, so even {} fails. In
        // the other branch objects compare without regard to key order, while arrays such as the
        // ids {3, 1} of orderFolders must match in order. Both branches print the raw body on
        // failure.
        if (row.body.isUndefined())
            EXPECT_TRUE(request.body.isEmpty()) << request.body.constData();
        else
            EXPECT_EQ(request.json(), row.body) << request.body.constData();
        // Checked for every row, so an operation that stopped sending the token would fail here
        // even if its path, query and body were right.
        EXPECT_EQ(request.header("authorization"), "Bearer own-token");
    }
}
