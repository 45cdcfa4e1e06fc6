// The mailbox snapshots of the email-control dashboard: the send worker
// counts every active mailbox's Maildir about every 30 s and keeps the
// figures, so that the dashboard never walks mail storage itself.

#include <string_view>
#include <vector>

#include "handlers/mail/handlers.h"
#include "mailserver/maildir.h"

namespace yolvanex::handlers {

core::Status MailHandler::RefreshEmailSnapshots(const core::Context& ctx) {
  if (MailDB == nullptr) return core::Fail(core::Error("mail database unavailable"));
  std::vector<int64_t> ids;
  {
    auto rows = MailDB->QueryContext(ctx, "SELECT id FROM mailboxes WHERE active = 1");
    if (!rows) return std::unexpected(rows.error());
    while (rows->Next()) {
      int64_t id = 0;
      if (auto st = rows->Scan(id); !st) return st;
      ids.push_back(id);
    }
    if (auto st = rows->Err(); !st) return st;
  }
  bool failed = false;
  for (const int64_t id : ids) {
    if (auto st = ctx.Err(); !st) return st;
    // What was counted before a failure stands; storage that cannot be
    // opened shows zeros.
    const mailserver::MailboxStats stats = mailserver::mailboxStats(id);
    const std::string_view detail = stats.error ? "" : "mailbox storage unavailable";
    failed = failed || !stats.error;
    if (auto written = MailDB->ExecContext(
            ctx,
            "INSERT INTO mail_control_snapshots (mailbox_id, messages, unread, used_bytes, "
            "updated_at, detail) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(mailbox_id) DO UPDATE SET "
            "messages = excluded.messages, unread = excluded.unread, used_bytes = "
            "excluded.used_bytes, updated_at = excluded.updated_at, detail = excluded.detail",
            id, stats.messages, stats.unread, stats.bytes, clock->Now().Unix(), detail);
        !written) {
      return std::unexpected(written.error());
    }
  }
  if (failed) return core::Fail(core::Error("mailbox monitoring failed"));
  return {};
}

}  // namespace yolvanex::handlers
