// A user's retry of a file batch sent through stored uploads: every uploader starts the batch's
// uploads afresh.

#include "send/send_fixture.h"

#include "files/incoming_file.h"
#include "net/store_upload.h"
#include "support/stand_in_uploads.h"

#include <gtest/gtest.h>

namespace doz::test {
namespace {

TEST_F(SendTest, AUserRetryOfAStoreBatchDropsTheReceiptAndTicketInEveryUploader)
{
    signIn();
    StandInUploads uploads(server);
    uploads.receiptExp = clock.nowMs() / 1000 + 3600;
    auto uploader = std::make_shared<StoreUpload>(api.get(), std::nullopt, &clock, &store);
    sends().storeUploaders.insert(api.get(), uploader);
    const auto file = std::make_shared<IncomingFile>("a.pdf", QByteArray(3000, 'a'), "application/pdf");
    const QString receipt = await(uploader->send(kBot, file, {}, true, {}, "document", {}, {}));

    // The batch fails for good while its composer is gone, so it stays for the user to retry.
    const QString filesPath = QStringLiteral("/api/v1/chats/%1/files").arg(kBot);
    const QJsonObject message{{"id", 901}, {"bot_id", kBot}, {"sender", "user"}, {"text", ""}, {"date", 1}};
    server.on("POST", filesPath)
        .json(400, QJsonObject{{"error", "Không gửi được."}})
        .json(200, QJsonObject{{"messages", QJsonArray{message}}});
    auto sent = started(sends()._queueFiles(kBot, {file}, "", std::nullopt, true, [] { return false; }));
    ASSERT_TRUE(spinUntil([&] { return sent->done; }));
    const auto staged = pendingIn(kBot);
    ASSERT_TRUE(staged);
    // Untouched until the user asks: an automatic send still answers the kept receipt.
    EXPECT_EQ(await(uploader->send(kBot, file, {}, true, {}, "document", {}, {})), receipt);

    sends().retrySend(*staged);
    ASSERT_TRUE(spinUntil([&] { return server.requests("POST", filesPath).size() == 2; }));
    settle();

    // The store is asked again: a new ticket, a probe and the last step, for a new receipt.
    EXPECT_FALSE(await(uploader->send(kBot, file, {}, true, {}, "document", {}, {})).isEmpty());
    EXPECT_EQ(
        server.requests("POST", QStringLiteral("/api/v1/chats/5/uploads/%1/ticket").arg(uploads.ids().value(0))).size(),
        1);
    QList<QByteArray> methods;
    for (const auto &s : uploads.seen())
        methods << s.method;
    EXPECT_EQ(methods, (QList<QByteArray>{"PUT", "HEAD", "PUT"}));
}

} // namespace
} // namespace doz::test
