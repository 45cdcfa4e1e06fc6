#pragma once

// Migrated stores holding one sending setup for the send queue's tests: the
// mail domain example.com (owner 9, sending enabled) with the mailboxes
// info@ and sales@, its active website, and one approved template with a
// single variable; plus a scripted transport.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "db/test_support.h"
#include "mailcontrol/service.h"

namespace yolvanex::mailcontrol::testing {

using db::testing::One;

inline constexpr int64_t kDomain = 7;
inline constexpr int64_t kOwner = 9;
inline constexpr int64_t kMailbox = 3;       // info@example.com
inline constexpr int64_t kOtherMailbox = 4;  // sales@example.com
inline constexpr int64_t kTemplate = 5;
inline constexpr int64_t kRequester = 21;
inline constexpr int64_t kAdmin = 1;

// Polls `pred` until it holds or `limit` passed; whether it held.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A transport whose readiness and answer the test sets; it keeps what it
// was handed.
class ScriptedTransport final : public Transport {
 public:
  bool ready = true;
  std::function<core::Status(const core::Context&, const Envelope&)> answer =
      [](const core::Context&, const Envelope&) { return core::Ok(); };

  bool Ready() const override { return ready; }
  core::Status Send(const core::Context& ctx, const Envelope& envelope) override {
    {
      std::lock_guard lock(mu_);
      sent_.push_back(envelope);
    }
    return answer(ctx, envelope);
  }
  std::vector<Envelope> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Envelope> sent_;
};

// Blocks until its context ends, then fails as the relay does when the
// connection is closed while it waits for the answer to the message.
inline core::Status BlockUntilCancelled(const core::Context& ctx, const Envelope&) {
  ctx.Wait();
  return core::Fail(UncertainError(ctx.Err().error()));
}

class OutboxTest : public db::testing::MigratedStoresTest {
 protected:
  void SetUp() override {
    MigratedStoresTest::SetUp();
    if (HasFatalFailure()) return;
    Seed();
    service_.Mail = &stores_->Mail();
    service_.Web = &stores_->Web();
    service_.Transport = transport_;
    service_.clock = &clock_;
  }

  // Back to the state SetUp made, for the next case of a table.
  void Reset() {
    for (const char* table :
         {"mail_outbox", "mail_control_events", "mail_control_health", "mailboxes",
          "mail_templates", "mail_control", "mail_domains", "sqlite_sequence"}) {
      Exec(stores_->Mail(), std::string("DELETE FROM ") + table);
    }
    Exec(stores_->Web(), "DELETE FROM domains");
    transport_ = std::make_shared<ScriptedTransport>();
    service_.Transport = transport_;
    Seed();
  }

  void Seed() {
    auto& mail = stores_->Mail();
    ASSERT_TRUE(
        mail.Exec("INSERT INTO mail_domains(id, domain, user_id) VALUES (?, 'example.com', ?)",
                  kDomain, kOwner));
    ASSERT_TRUE(mail.Exec(
        "INSERT INTO mailboxes(id, mail_domain_id, email, password_hash, revision) VALUES "
        "(?, ?, 'info@example.com', 'x', 1), (?, ?, 'sales@example.com', 'x', 1)",
        kMailbox, kDomain, kOtherMailbox, kDomain));
    ASSERT_TRUE(mail.Exec("INSERT INTO mail_control(domain_id, enabled, paused) VALUES (?, 1, 0)",
                          kDomain));
    ASSERT_TRUE(mail.Exec(
        "INSERT INTO mail_templates(id, domain_id, owner_id, revision, name, subject, body, "
        "rules, status, updated_at) VALUES (?, ?, ?, 2, 'shipped', 'Order {{order}} shipped', "
        "'Your order {{order}} is on its way.\n', "
        "'{\"order\":{\"pattern\":\"[0-9]+\",\"max_length\":10}}', 'approved', 1)",
        kTemplate, kDomain, kOwner));
    ASSERT_TRUE(
        stores_->Web().Exec("INSERT INTO domains(domain, document_root, user_id, status) "
                            "VALUES ('example.com', '/home/x/example.com', ?, 'active')",
                            kOwner));
  }

  static SendRequest Request(std::string key = "key-0123456789abcdef") {
    return SendRequest{.TemplateID = kTemplate,
                       .Revision = 2,
                       .Recipient = "bob@example.net",
                       .Variables = Values{{"order", "17"}},
                       .Key = std::move(key)};
  }

  // Queues a request that must be accepted and returns its job id.
  int64_t Queue(const SendRequest& request, int64_t mailbox = kMailbox) {
    auto job = service_.Enqueue(ctx_, mailbox, kRequester, request);
    EXPECT_TRUE(job) << job.error().message();
    return job ? job->ID : 0;
  }

  std::string Status(int64_t id) {
    return One(stores_->Mail(), "SELECT status || '|' || detail FROM mail_outbox WHERE id = ?", id);
  }

  // The events as "actor,action,target,detail" lines, oldest first.
  std::string Events() {
    return One(stores_->Mail(),
               "SELECT coalesce(group_concat(actor || ',' || action || ',' || target || ',' || "
               "detail, ';'), '') FROM (SELECT * FROM mail_control_events ORDER BY id)");
  }

  void Exec(db::DB& store, std::string_view sql) {
    auto r = store.Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  const core::Context ctx_ = core::Context::Background();
  core::FakeClock clock_{core::Time{.unix_sec = 1700000000}};
  std::shared_ptr<ScriptedTransport> transport_ = std::make_shared<ScriptedTransport>();
  Service service_;
};

}  // namespace yolvanex::mailcontrol::testing
