/*
 * Runs the service on migrated stores with a clock that moves only when told to, so times in rows
 * and events can be compared exactly. Tests reach ordinary states through the service and write
 * rows by SQL for states it would refuse or take long to build. Outcomes are read back from the
 * tables through Row, Events and snapshots, which shows that refused calls leave nothing behind.
 */
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "core/json.h"
#include "db/test_support.h"
#include "mailcontrol/service.h"

namespace yolvanex::mailcontrol {
namespace {

using db::testing::One;

// The first three constants match the rows SetUp inserts: domain 1 belongs to user 10 and domain 2
// to user 20.
constexpr int64_t kDomain = 1;
constexpr int64_t kOwner = 10;
constexpr int64_t kOtherDomain = 2;
// Only a recorded actor id; admin rights come from the flag passed to Transition.
constexpr int64_t kAdmin = 77;

class TemplatesTest : public db::testing::MigratedStoresTest {
 protected:
  void SetUp() override {
    MigratedStoresTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the lines below would go on with stores that may not be there.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(stores_->Mail().Exec(
        "INSERT INTO mail_domains(id, domain, user_id) VALUES (1, 'a.test', 10), "
        "(2, 'b.test', 20)"));
    // Transport is left unset, which ReadyNeedsAReadyTransport relies on.
    service_.Mail = &stores_->Mail();
    service_.clock = &clock_;
  }

  // A template that passes validation. Its ID stays 0, so saving it creates a new row unless the
  // test sets an ID and revision.
  static Template Draft(std::string name = "welcome") {
    return Template{.Name = std::move(name),
                    .Subject = "Hello {{who}}",
                    .Body = "Dear {{who}},\n\twelcome.\n",
                    .Rules = std::map<std::string, Rule>{{"who", {"[A-Za-z ]+", 40}}}};
  }

  // Saves with the owner as the actor. A failure is recorded without stopping the test, and the
  // caller then gets an empty template with ID 0.
  Template Save(const Template& t, int64_t domain = kDomain, int64_t owner = kOwner) {
    auto got = service_.SaveTemplate(ctx_, domain, owner, owner, t);
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(Template{});
  }

  // Packs the fields a review changes into one string, such as "1|draft|0|" for a fresh template
  // with no reviewer and no note.
  std::string Row(int64_t id) {
    return One(stores_->Mail(),
               "SELECT revision || '|' || status || '|' || reviewer || '|' || note FROM "
               "mail_templates WHERE id = ?",
               id);
  }

  // The events as "owner,actor,action,target,detail,created_at" lines.
  std::string Events() {
    // The inner query sorts by id so that the lines follow the order of writing. With no events
    // group_concat gives NULL, which coalesce turns into an empty string.
    return One(stores_->Mail(),
               "SELECT coalesce(group_concat(domain_id || ',' || owner_id || ',' || actor || ',' "
               "|| action || ',' || target || ',' || detail || ',' || created_at, ';'), '') "
               "FROM (SELECT * FROM mail_control_events ORDER BY id)");
  }

  void ClearEvents() { ASSERT_TRUE(stores_->Mail().Exec("DELETE FROM mail_control_events")); }

  core::Context ctx_ = core::Context::Background();
  core::FakeClock clock_{core::Time{.unix_sec = 1700000000}};
  Service service_;
};

// Follows one template through saving, approval and editing, then tries edits that must not match
// it.
TEST_F(TemplatesTest, RevisionsCountEditsAndGuardAgainstStaleOnes) {
  Template t = Draft();
  t.Revision = 9;  // ignored for a new template
  Template saved = Save(t);
  EXPECT_GT(saved.ID, 0);
  EXPECT_EQ(saved.DomainID, kDomain);
  EXPECT_EQ(saved.OwnerID, kOwner);
  EXPECT_EQ(saved.Revision, 1);
  EXPECT_EQ(saved.Status, "draft");
  EXPECT_EQ(saved.Reviewer, 0);
  EXPECT_EQ(saved.Note, "");
  EXPECT_EQ(saved.UpdatedAt, 1700000000);
  // The rules went through the JSON text in the table and back, so equality covers both
  // conversions.
  EXPECT_EQ(saved.Rules, t.Rules);

  // Approved, then edited: back to a draft of the next revision.
  ASSERT_TRUE(
      service_.Transition(ctx_, kDomain, kOwner, kOwner, saved.ID, 1, false, "pending", ""));
  // Still revision 1 after the move to "pending", since transitions do not raise it.
  ASSERT_TRUE(
      service_.Transition(ctx_, kDomain, kOwner, kAdmin, saved.ID, 1, true, "approved", "fine"));
  // A later time tells the edit's updated_at and event apart from the earlier ones.
  clock_.Set(core::Time{.unix_sec = 1700000100});
  // Carries revision 1 from the first save, which is still the stored one, so the edit is
  // accepted.
  Template edit = saved;
  edit.Subject = "Hi {{who}}";
  Template second = Save(edit);
  EXPECT_EQ(second.ID, saved.ID);
  EXPECT_EQ(second.Revision, 2);
  EXPECT_EQ(second.Subject, "Hi {{who}}");
  EXPECT_EQ(second.Status, "draft");
  EXPECT_EQ(second.Reviewer, 0);
  EXPECT_EQ(second.Note, "");
  EXPECT_EQ(second.UpdatedAt, 1700000100);

  // The row now stands at revision 2. The first case is wrong only in its revision; the others
  // carry 2 and are wrong in id, domain or owner, so each condition of the update is tried by
  // itself.
  struct Refused {
    std::string desc;
    int64_t domain, owner, id, revision;
  } refused[] = {
      {"stale revision", kDomain, kOwner, saved.ID, 1},
      {"unknown id", kDomain, kOwner, saved.ID + 100, 2},
      {"another domain's id", kOtherDomain, 20, saved.ID, 2},
      {"another owner", kDomain, 11, saved.ID, 2},
  };
  for (const auto& c : refused) {
    Template stale = edit;
    stale.ID = c.id;
    stale.Revision = c.revision;
    auto got = service_.SaveTemplate(ctx_, c.domain, c.owner, c.owner, stale);
    ASSERT_FALSE(got) << c.desc;
    EXPECT_EQ(got.error().message(), "template changed or unavailable; refresh") << c.desc;
  }
  // None of the refused edits raised the revision or touched the review fields.
  EXPECT_EQ(Row(saved.ID), "2|draft|0|");

  // A template the rules refuse is answered with their message, unstored.
  Template bad = Draft("");
  auto got = service_.SaveTemplate(ctx_, kDomain, kOwner, kOwner, bad);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "name, subject or body exceeds template limits");

  const std::string id = std::to_string(saved.ID);
  // Four events for four successful calls: the refused edits and the invalid draft add none. Only
  // the last one carries the later time.
  EXPECT_EQ(Events(), "1,10,10,template.saved," + id + ",new review required,1700000000;" +
                          "1,10,10,template.pending," + id + ",,1700000000;" +
                          "1,10,77,template.approved," + id + ",fine,1700000000;" +
                          "1,10,10,template.saved," + id + ",new review required,1700000100");
}

// Tries each of 5 statuses with 6 actions as owner and as admin, 60 cells in all, against the list
// of allowed ones.
TEST_F(TemplatesTest, TransitionMatrix) {
  const int64_t id = Save(Draft()).ID;
  // Nine cells are allowed. "draft" and "bogus" never appear as actions, so they must be refused
  // from every status.
  const std::set<std::tuple<std::string, std::string, bool>> allowed = {
      {"draft", "pending", false},   {"draft", "pending", true},    {"rejected", "pending", false},
      {"rejected", "pending", true}, {"revoked", "pending", false}, {"revoked", "pending", true},
      {"pending", "approved", true}, {"pending", "rejected", true}, {"approved", "revoked", true},
  };
  for (std::string status : {"draft", "pending", "approved", "rejected", "revoked"}) {
    for (std::string action : {"pending", "approved", "rejected", "revoked", "draft", "bogus"}) {
      for (bool admin : {false, true}) {
        SCOPED_TRACE(status + " " + action + (admin ? " admin" : " owner"));
        // Sets the status by SQL because the previous cell may have moved it. Reviewer 5 and the
        // note "old" are marks: a permitted move must replace them, a refused one must leave them.
        ASSERT_TRUE(stores_->Mail().Exec(
            "UPDATE mail_templates SET status = ?, reviewer = 5, note = 'old' WHERE id = ?", status,
            id));
        ClearEvents();
        const int64_t actor = admin ? kAdmin : kOwner;
        // Revision 1 holds for the whole matrix, as neither the SQL above nor a transition changes
        // it.
        auto st = service_.Transition(ctx_, kDomain, kOwner, actor, id, 1, admin, action, "why");
        if (allowed.contains({status, action, admin})) {
          ASSERT_TRUE(st) << st.error().message();
          // Sending for review clears the reviewer even when an admin does it, while the event
          // below still names the actor.
          const int64_t reviewer = action == "pending" ? 0 : actor;
          EXPECT_EQ(Row(id), "1|" + action + "|" + std::to_string(reviewer) + "|why");
          EXPECT_EQ(Events(), "1,10," + std::to_string(actor) + ",template." + action + "," +
                                  std::to_string(id) + ",why,1700000000");
        } else {
          ASSERT_FALSE(st);
          EXPECT_EQ(st.error().message(), "transition is not permitted");
          // A refusal keeps the old status and both marks, and no event is written.
          EXPECT_EQ(Row(id), "1|" + status + "|5|old");
          EXPECT_EQ(Events(), "");
        }
      }
    }
  }
}

// Covers the refusals that come before or instead of the permission check, each with its exact
// message.
TEST_F(TemplatesTest, TransitionRefusals) {
  const int64_t id = Save(Draft()).ID;
  // Sent for review first so that the edit below has to bring it back to a draft.
  ASSERT_TRUE(service_.Transition(ctx_, kDomain, kOwner, kOwner, id, 1, false, "pending", ""));
  Template edited = Draft();
  edited.ID = id;
  edited.Revision = 1;
  Save(edited);  // revision 2, draft again
  ClearEvents();

  // Apart from the two stale cases, each names revision 2, the stored one, so it fails for the
  // reason in its description. U+0085 is a control character outside ASCII, two bytes long in
  // UTF-8.
  struct Case {
    std::string desc;
    int64_t domain, id, revision;
    bool admin;
    std::string action, note, want;
  } cases[] = {
      // The stale revision is reported even where the cell is forbidden.
      {"stale revision, allowed cell", kDomain, id, 1, false, "pending", "",
       "template changed; refresh before reviewing"},
      {"stale revision, forbidden cell", kDomain, id, 1, false, "approved", "",
       "template changed; refresh before reviewing"},
      {"note of 1001 bytes", kDomain, id, 2, false, "pending", std::string(1001, 'n'),
       "review note exceeds limits"},
      {"note with a line feed", kDomain, id, 2, false, "pending", "a\nb",
       "review note exceeds limits"},
      {"note with U+0085", kDomain, id, 2, false, "pending", "a\u0085b",
       "review note exceeds limits"},
      {"id 0", kDomain, 0, 2, true, "pending", "", "sql: no rows in result set"},
      {"another domain's template", kOtherDomain, id, 2, true, "pending", "",
       "sql: no rows in result set"},
  };
  for (const auto& c : cases) {
    auto st = service_.Transition(ctx_, c.domain, kOwner, kOwner, c.id, c.revision, c.admin,
                                  c.action, c.note);
    ASSERT_FALSE(st) << c.desc;
    EXPECT_EQ(st.error().message(), c.want) << c.desc;
  }
  // After all the refusals the row is as the edit left it, and the event list is still empty.
  EXPECT_EQ(Row(id), "2|draft|0|");
  EXPECT_EQ(Events(), "");

  // The limit is inclusive: 1000 bytes pass where 1001 were refused above.
  EXPECT_TRUE(service_.Transition(ctx_, kDomain, kOwner, kOwner, id, 2, false, "pending",
                                  std::string(1000, 'n')));
}

TEST_F(TemplatesTest, TransitionChecksTheStoredTemplateAgain) {
  const int64_t id = Save(Draft()).ID;
  // A row the rules of today refuse (written by an older version, say).
  ASSERT_TRUE(stores_->Mail().Exec(
      "UPDATE mail_templates SET rules = '{\"who\":{\"pattern\":\"[\",\"max_length\":5}}' "
      "WHERE id = ?",
      id));
  // The stored rules are valid JSON, so the row is read without error, and a draft may go to
  // "pending". The refusal can therefore only come from validating the unclosed "[" pattern.
  auto st = service_.Transition(ctx_, kDomain, kOwner, kOwner, id, 1, false, "pending", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid variable pattern: who");
  EXPECT_EQ(Row(id), "1|draft|0|");
}

TEST_F(TemplatesTest, LimitCoversEveryOwnerAndStatusWhileTheListShowsTheCurrentOwners) {
  auto& mail = stores_->Mail();
  // 150 of the current owner (some rejected), 50 of an earlier owner.
  for (int i = 0; i < 200; ++i) {
    // Inserted directly, since the service would need 200 saves. Every fourth row, where i % 4 is
    // 3, goes to owner 9, which makes 50 of them.
    ASSERT_TRUE(mail.Exec(
        "INSERT INTO mail_templates(domain_id, owner_id, name, subject, body, rules, status, "
        "updated_at) VALUES (1, ?, ?, 's', 'b', 'null', ?, 1)",
        int64_t{i % 4 == 3 ? 9 : kOwner}, "t" + std::to_string(i),
        i % 5 == 0 ? "rejected" : "draft"));
  }
  // The current owner has only 150 templates, yet the save is refused because all 200 of the
  // domain count.
  auto got = service_.SaveTemplate(ctx_, kDomain, kOwner, kOwner, Draft());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "template limit reached");
  EXPECT_EQ(One(mail, "SELECT count(*) FROM mail_templates"), "200");
  EXPECT_EQ(Events(), "");

  auto list = service_.Templates(ctx_, kDomain);
  ASSERT_TRUE(list) << list.error().message();
  // The 50 rows of owner 9 are left out by the join; rejected ones of the current owner are
  // listed.
  ASSERT_EQ(list->size(), 150u);
  for (size_t i = 0; i < list->size(); ++i) {
    EXPECT_EQ((*list)[i].OwnerID, kOwner);
    if (i > 0) {
      EXPECT_GT((*list)[i - 1].ID, (*list)[i].ID) << "newest first";
    }
  }

  // Another domain is not held back, and a domain without templates lists none.
  auto empty = service_.Templates(ctx_, kOtherDomain);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Domain 2 has its own count, so the full domain 1 does not block this save.
  Save(Draft(), kOtherDomain, 20);

  // At most 200 are listed.
  for (int i = 0; i < 60; ++i) {
    // Goes past the limit by SQL: the current owner now has 150 + 60 = 210 rows, of which 200 may
    // be listed.
    ASSERT_TRUE(mail.Exec(
        "INSERT INTO mail_templates(domain_id, owner_id, name, subject, body, rules, status, "
        "updated_at) VALUES (1, 10, 'x', 's', 'b', 'null', 'draft', 1)"));
  }
  list = service_.Templates(ctx_, kDomain);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 200u);
}

// Follows null and {} from the saved template through the table and the list to the JSON shown.
TEST_F(TemplatesTest, AbsentAndEmptyRulesStayApart) {
  Template absent{.Name = "a", .Subject = "s", .Body = "b", .Rules = std::nullopt};
  Template empty = absent;
  empty.Name = "e";
  // Puts an empty map in place of the missing one; without it both templates would be stored as
  // null.
  empty.Rules.emplace();
  const int64_t absent_id = Save(absent).ID;
  const int64_t empty_id = Save(empty).ID;
  EXPECT_EQ(One(stores_->Mail(), "SELECT rules FROM mail_templates WHERE id = ?", absent_id),
            "null");
  EXPECT_EQ(One(stores_->Mail(), "SELECT rules FROM mail_templates WHERE id = ?", empty_id), "{}");

  auto list = service_.Templates(ctx_, kDomain);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // The list is newest first, so the template saved second, with id 2, comes at index 0. The exact
  // text also pins the key order and shows that the owner is left out.
  EXPECT_EQ(core::EncodeJSON(TemplateJSON((*list)[0])).value(),
            R"({"id":2,"domain_id":1,"revision":1,"name":"e","subject":"s","body":"b",)"
            R"("rules":{},"status":"draft","reviewer":0,"note":"","updated_at":1700000000})");
  EXPECT_EQ(core::EncodeJSON(TemplateJSON((*list)[1])).value(),
            R"({"id":1,"domain_id":1,"revision":1,"name":"a","subject":"s","body":"b",)"
            R"("rules":null,"status":"draft","reviewer":0,"note":"","updated_at":1700000000})");

  Template with_rule = Save(Draft());
  EXPECT_EQ(core::EncodeJSON(RulesJSON(with_rule.Rules)).value(),
            R"({"who":{"pattern":"[A-Za-z ]+","max_length":40}})");
}

TEST_F(TemplatesTest, SettingsCreateOrReplaceTheRowWithOneEvent) {
  ASSERT_TRUE(service_.Settings(ctx_, kDomain, kAdmin, false, false));
  EXPECT_EQ(One(stores_->Mail(), "SELECT enabled || ',' || paused FROM mail_control"), "0,0");
  ASSERT_TRUE(service_.Settings(ctx_, kDomain, kAdmin, true, false));
  // Joins the rows of the whole table, so a second row left by the second call would show up here.
  EXPECT_EQ(One(stores_->Mail(),
                "SELECT group_concat(domain_id || ',' || enabled || ',' || "
                "paused) FROM mail_control"),
            "1,1,0");
  // The target is the domain's own id, and the switches appear as words in the detail although the
  // table holds them as 0 and 1.
  EXPECT_EQ(Events(),
            "1,10,77,settings.changed,1,enabled=false paused=false,1700000000;"
            "1,10,77,settings.changed,1,enabled=true paused=false,1700000000");
}

// Each change and its event must be stored together or not at all.
TEST_F(TemplatesTest, AFailedEventLeavesNoChange) {
  const int64_t id = Save(Draft()).ID;
  ClearEvents();
  // Makes every insert into the event table fail. The event is written after the change itself, so
  // the change has already been made in the transaction when the failure comes.
  ASSERT_TRUE(
      stores_->Mail().Exec("CREATE TRIGGER fail_events BEFORE INSERT ON mail_control_events "
                           "BEGIN SELECT RAISE(ABORT, 'event store full'); END"));
  // Taken once the trigger exists, so that the trigger itself cannot count as a difference.
  const std::string before = db::testing::Snapshot(stores_->Mail());

  Template edit = Draft();
  edit.ID = id;
  // Matches the stored revision, so the edit gets past its own check and reaches the event.
  edit.Revision = 1;
  struct Case {
    std::string desc;
    std::function<core::Status()> run;
  } cases[] = {
      {"new template",
       [&]() -> core::Status {
         // SaveTemplate returns a Result with a template; only its error is kept, to fit the
         // common Status signature.
         auto r = service_.SaveTemplate(ctx_, kDomain, kOwner, kOwner, Draft("other"));
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"edit",
       [&]() -> core::Status {
         auto r = service_.SaveTemplate(ctx_, kDomain, kOwner, kOwner, edit);
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"transition",
       [&] {
         return service_.Transition(ctx_, kDomain, kOwner, kOwner, id, 1, false, "pending", "");
       }},
      {"settings", [&] { return service_.Settings(ctx_, kDomain, kAdmin, true, true); }},
  };
  for (const auto& c : cases) {
    auto st = c.run();
    ASSERT_FALSE(st) << c.desc;
    EXPECT_NE(st.error().message().find("event store full"), std::string::npos)
        << c.desc << ": " << st.error().message();
    // Compared after every case, not just at the end: an unchanged store also keeps revision 1
    // valid for the cases that follow.
    EXPECT_EQ(db::testing::Snapshot(stores_->Mail()), before) << c.desc;
  }
}

// Reports the readiness it was built with, and its Send succeeds without doing anything.
class FixedTransport : public Transport {
 public:
  explicit FixedTransport(bool ready) : ready_(ready) {}
  bool Ready() const override { return ready_; }
  core::Status Send(const core::Context&, const Envelope&) override { return {}; }

 private:
  bool ready_;
};

TEST_F(TemplatesTest, ReadyNeedsAReadyTransport) {
  // No transport is set yet, so this covers the null pointer, which counts as not ready.
  EXPECT_FALSE(service_.Ready());
  service_.Transport = std::make_shared<FixedTransport>(false);
  EXPECT_FALSE(service_.Ready());
  service_.Transport = std::make_shared<FixedTransport>(true);
  EXPECT_TRUE(service_.Ready());
}

}  // namespace
}  // namespace yolvanex::mailcontrol
