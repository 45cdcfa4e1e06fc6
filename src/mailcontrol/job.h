#pragma once

// A send request of the mailbox reader and the outbox job it becomes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "mailcontrol/rules.h"

namespace yolvanex::mailcontrol {

struct SendRequest {
  int64_t TemplateID = 0;
  int64_t Revision = 0;  // the template revision the requester saw
  std::string Recipient;
  std::optional<Values> Variables;  // absent and empty are two requests
  std::string Key;                  // the client's idempotency key
};

// One row of mail_outbox.
struct Job {
  int64_t ID = 0;
  int64_t DomainID = 0;  // the sending mailbox's mail domain at enqueue
  int64_t MailboxID = 0;
  int64_t OwnerID = 0;  // the mail domain's owner at enqueue
  int64_t MailboxRevision = 0;
  std::string Sender;  // the mailbox's address at enqueue
  int64_t TemplateID = 0;
  int64_t TemplateRevision = 0;
  int64_t Requester = 0;
  std::string Recipient;
  std::optional<Values> Variables;
  std::string ContentHash;  // of the message rendered at enqueue
  std::string RequestHash;
  std::string Key;
  std::string Status;
  std::string Detail;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};

// The job as callers see it: without domain, owner, mailbox revision,
// variables, hashes and key.
core::Json JobJSON(const Job& job);

// The canonical bytes of a request, hashed to tell a repeat from a reuse of
// its key. Stored hashes are compared with later ones, so this encoding
// must never change: one compact object with the keys template_id,
// revision, recipient, variables (names in byte order, null when absent),
// idempotency_key.
core::Result<std::string> RequestJSON(const SendRequest& request);

// The digest input of a rendered message: subject, one NUL byte, body.
std::string ContentBytes(std::string_view subject, std::string_view body);

// The columns of mail_outbox in their table order, as scanJob reads them.
inline constexpr std::string_view kJobColumns =
    "id, domain_id, mailbox_id, owner_id, mailbox_revision, sender, template_id, "
    "template_revision, requester, recipient, variables, content_hash, request_hash, "
    "idempotency_key, status, detail, created_at, updated_at";

// Decodes the stored variables: null is absent, else an object of texts.
core::Result<std::optional<Values>> DecodeVariables(std::string_view text);
// The stored form of the variables: "null" when absent.
core::Result<std::string> EncodeVariables(const std::optional<Values>& variables);

// Reads one row of kJobColumns from a Row or a Rows positioned on a row.
template <typename Source>
core::Result<Job> scanJob(Source& source) {
  Job j;
  std::string variables;
  if (auto st = source.Scan(j.ID, j.DomainID, j.MailboxID, j.OwnerID, j.MailboxRevision, j.Sender,
                            j.TemplateID, j.TemplateRevision, j.Requester, j.Recipient, variables,
                            j.ContentHash, j.RequestHash, j.Key, j.Status, j.Detail, j.CreatedAt,
                            j.UpdatedAt);
      !st) {
    return std::unexpected(st.error());
  }
  auto decoded = DecodeVariables(variables);
  if (!decoded) return std::unexpected(decoded.error());
  j.Variables = std::move(*decoded);
  return j;
}

}  // namespace yolvanex::mailcontrol
