// The mailbox reader's messages: a page of one folder's newest messages, and
// one message as readable text with its attachment names, or its stored file.
// It only reads, through the Maildir's confined handle: a message read here
// stays unread for mail clients, and no link leads out of the Maildir.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "core/files.h"
#include "handlers/common.h"
#include "handlers/mail/handlers.h"
#include "mailreader/mail_body.h"
#include "mailreader/mail_header.h"
#include "mailreader/mail_message.h"
#include "mailserver/maildir.h"
#include "mailserver/maildir_reader.h"

namespace yolvanex::handlers {
namespace {

// Also sent to the client as `limit`, so a caller steps `offset` by this number.
constexpr size_t kPageSize = 50;
constexpr size_t kListedHeaderBytes = 65536;
// 32 * 1024 * 1024 bytes, the limit that the 413 answer calls 32 MB. A file of exactly this size
// is still read.
constexpr size_t kReadableMessageBytes = 33554432;
constexpr std::string_view kNoReadableText =
    "No readable text body. Download the original message to inspect other content.";

// The listing's record of one message file, or nothing when the file cannot
// be opened or its header is not read within the first 64 KiB.
std::optional<mailreader::MailMessage> ListedMessage(const core::ConfinedDir& maildir,
                                                     std::string_view folder,
                                                     const mailserver::candidate& file) {
  auto fd = maildir.OpenRegular(file.path, O_RDONLY);
  if (!fd) return std::nullopt;
  // One byte more than the limit is asked for, to tell a file that ends at the limit from a longer
  // one: 65536 bytes read means nothing was cut, 65537 means there is more, and the extra byte is
  // dropped again.
  auto head = core::ReadAtMost(fd->get(), kListedHeaderBytes + 1, maildir.Shown(file.path));
  if (!head) return std::nullopt;
  const bool cut = head->size() > kListedHeaderBytes;
  if (cut) head->resize(kListedHeaderBytes);
  auto parsed = mailreader::parseMailHeader(*head, cut);
  if (!parsed) return std::nullopt;
  mailreader::MailMessage m = mailreader::messageSummary(parsed->header);
  // The listing gives this id to the client, which sends it back as `message_id` to have
  // readMailboxMessage find the same file.
  m.id = mailserver::mailMessageID(folder, file.bucket, file.name);
  // Taken from the folder listing, since `head` holds at most the first 64 KiB of the file.
  m.size = file.size;
  m.unread = mailserver::unreadMessage(file.bucket, file.name);
  return m;
}

}  // namespace

void MailHandler::listMailboxMessages(http::ResponseWriter& w, http::Request& r,
                                      const websiteMailbox& mailbox) const {
  std::string folder_name = r.Query().Get("folder");
  if (folder_name.empty()) folder_name = "INBOX";
  // The requested name only selects an entry. From here on the entry's own name is used, and an
  // unknown name ends in a 400.
  const mailserver::MailFolder* folder = mailserver::FindMailFolder(folder_name);
  if (folder == nullptr) {
    WriteError(w, 400, "invalid mailbox folder");
    return;
  }
  auto maildir = mailserver::mailRoot(mailbox.id);
  if (!maildir) {
    WriteError(w, 503, maildir.error().message());
    return;
  }
  auto files = mailserver::listFolder(*maildir, *folder);
  if (!files) {
    WriteError(w, 413, files.error().message());
    return;
  }
  const int64_t offset = IntQueryParam(r, "offset", 0);
  // The cast turns a negative offset into a huge number, so it ends up at the end of the list like
  // any offset that is too large. With 120 files, offset 100 gives items 100 to 119, while 500 and
  // -1 both give an empty page.
  const size_t start = std::min(static_cast<uint64_t>(offset), uint64_t{files->size()});
  const size_t end = std::min(start + kPageSize, files->size());
  core::Json items = core::Json::array();
  for (size_t i = start; i < end; ++i) {
    // A file that cannot be opened or parsed is left out without failing the page. A page may
    // therefore hold fewer than 50 items while `total` still counts that file, so the number of
    // items does not tell whether more follow.
    if (auto m = ListedMessage(*maildir, folder->name, (*files)[i])) {
      items.push_back(mailreader::MailMessageJSON(*m));
    }
  }
  core::Json folders = core::Json::array();
  for (const mailserver::MailFolder& f : mailserver::kMailFolders) folders.push_back(f.name);
  core::Json data = core::Json::object();
  data["folder"] = folder->name;
  data["folders"] = std::move(folders);
  data["items"] = std::move(items);
  data["limit"] = kPageSize;
  data["mailbox"] = MailboxJSON(mailbox);
  // The offset as asked for, not the clamped `start`.
  data["offset"] = offset;
  data["total"] = files->size();
  WriteJSON(w, 200, true, std::move(data), "");
}

void MailHandler::readMailboxMessage(http::ResponseWriter& w, http::Request& r,
                                     const websiteMailbox& mailbox) const {
  // Set before the first possible answer, so that errors and the raw download carry it too.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  auto maildir = mailserver::mailRoot(mailbox.id);
  if (!maildir) {
    WriteError(w, 503, maildir.error().message());
    return;
  }
  // Kept in a local because `id` is bound by reference to what Get gives and is used again near
  // the end, for `m.id`.
  const http::Values query = r.Query();
  const std::string& id = query.Get("message_id");
  auto path = mailserver::locateMailMessage(*maildir, id);
  if (!path) {
    WriteError(w, 404, "message not found in this mailbox");
    return;
  }
  constexpr std::string_view kTooLarge =
      "message is unavailable or exceeds the 32 MB reading limit";
  // Opened without following a link and without blocking: a named pipe or a
  // device put in the file's place since it was found is refused at once.
  auto fd = maildir->OpenRegular(*path, O_RDONLY);
  // The file can be gone although it was just located: mail clients rename Maildir files when
  // flags change. That is a 404, while a refusal of kind kInvalid shares its answer with messages
  // that are too large.
  if (!fd) {
    if (fd.error().kind() == core::ErrorKind::kInvalid) {
      WriteError(w, 413, kTooLarge);
    } else {
      WriteError(w, 404, "message unavailable");
    }
    return;
  }
  struct stat st {};
  // Asks the open descriptor and not the path, so the file checked here is the very file read
  // below.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > static_cast<off_t>(kReadableMessageBytes)) {
    WriteError(w, 413, kTooLarge);
    return;
  }
  // The cap holds even if the file grows after the size check.
  auto bytes = core::ReadAtMost(fd->get(), kReadableMessageBytes, maildir->Shown(*path));
  if (!bytes) {
    WriteError(w, 503, "could not read message");
    return;
  }
  // Answered before any parsing, so a message whose header cannot be parsed can still be
  // downloaded. The file name is fixed, and nothing from the message gets into the response
  // headers.
  if (query.Get("download") == "1") {
    http::Header& h = w.Header();
    h.Set("Content-Type", "message/rfc822");
    h.Set("Content-Disposition", "attachment; filename=\"message.eml\"");
    // Counted from the bytes in hand and not from `st_size`, so the header matches the body even
    // if the file changed in between.
    h.Set("Content-Length", std::to_string(bytes->size()));
    w.WriteHeader(200);
    w.Write(*bytes);
    return;
  }
  auto parsed = mailreader::parseMailHeader(*bytes);
  if (!parsed) {
    WriteError(w, 422, "message format could not be parsed");
    return;
  }
  mailreader::MailMessage m = mailreader::messageSummary(parsed->header);
  m.id = id;
  m.size = st.st_size;
  int budget = mailreader::kMIMEPartBudget;
  mailreader::MailBody body = mailreader::extractMailBody(parsed->header, parsed->body, 0, budget);
  // The text is moved out only when there is some; otherwise the reader sees a hint to download
  // the message.
  m.body = body.text.empty() ? std::string(kNoReadableText) : std::move(body.text);
  m.attachments = std::move(body.attachments);
  m.truncated = body.truncated;
  WriteJSON(w, 200, true, mailreader::MailMessageJSON(m), "");
}

void MailHandler::ListMailboxMessages(http::ResponseWriter& w, http::Request& r) {
  if (auto mailbox = readerMailbox(w, r)) listMailboxMessages(w, r, *mailbox);
}

void MailHandler::ReadMailboxMessage(http::ResponseWriter& w, http::Request& r) {
  if (auto mailbox = readerMailbox(w, r)) readMailboxMessage(w, r, *mailbox);
}

// Requires ownedMailbox on top of the reader session. The cache header is set here as well because
// the 404 below is written before readerMailbox gets to set it.
void MailHandler::ListWebsiteMessages(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  if (!ownedMailbox(r)) {
    WriteError(w, 404, "mailbox not found");
    return;
  }
  if (auto mailbox = readerMailbox(w, r)) listMailboxMessages(w, r, *mailbox);
}

void MailHandler::ReadWebsiteMessage(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  if (!ownedMailbox(r)) {
    WriteError(w, 404, "mailbox not found");
    return;
  }
  if (auto mailbox = readerMailbox(w, r)) readMailboxMessage(w, r, *mailbox);
}

}  // namespace yolvanex::handlers
