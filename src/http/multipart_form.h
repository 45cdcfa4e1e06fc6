#pragma once

// A multipart/form-data request body read as it streams in: fields and files
// in the order they came, small ones kept in memory, the rest spooled to one
// unnamed temporary file (O_TMPFILE under $TMPDIR, else /tmp) that vanishes
// with the form, so nothing of a request outlives it on any path.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/fd.h"
#include "http/request.h"

namespace yolvanex::http {

// What one route allows. Every route chooses its own.
struct MultipartLimits {
  // Bytes of field values and file contents held in memory together; a file
  // that would pass it goes to a temporary file, a field that would pass it
  // fails the form.
  size_t max_memory = 0;
  // Body bytes read at most; a body longer than this fails the form.
  int64_t max_body = 0;
  // Parts of any kind; one more fails the form.
  size_t max_parts = 0;
  // Bytes of the parts' own records held together: each kept part's field
  // name, file name and type, and kPartRecordBytes for the rest of it; one
  // more fails the form. 0 leaves them uncounted, for a route whose
  // max_parts bounds them.
  size_t max_record_memory = 0;
};

// What a kept part costs besides its names, for max_record_memory.
inline constexpr size_t kPartRecordBytes = 256;

// One part that came with a file name.
class FormFile {
 public:
  std::string field;         // the part's `name`
  std::string filename;      // as sent (`filename*=UTF-8''...` preferred), path and all
  std::string content_type;  // as sent, may be empty

  int64_t size() const { return size_; }
  // Copies the whole content into the descriptor, `shown` naming it in
  // errors.
  core::Status CopyTo(int fd, std::string_view shown) const;
  // The first `limit` bytes of the content (all of it when shorter).
  core::Result<std::string> ReadAtMost(size_t limit) const;

 private:
  friend class FormBuilder;
  // Appends content kept in memory.
  void Keep(std::string_view data);

  // The content when not spooled, in blocks of a fixed size: a growing
  // block of the whole would hold the old copy and the new one, half as
  // large again, each time it grew.
  std::vector<std::string> blocks_;
  // The form's one unnamed temporary file, when spooled: every spooled part
  // lies in it whole, from spool_at_ on, so a form of many files holds one
  // descriptor.
  std::shared_ptr<const core::Fd> spool_;
  off_t spool_at_ = 0;
  int64_t size_ = 0;
};

struct MultipartForm {
  std::vector<std::pair<std::string, std::string>> values;  // fields without a file name
  std::vector<FormFile> files;

  // The first value of the field, empty when there is none.
  std::string Value(std::string_view name) const;
};

// Reads the whole form from the request's body. `before_read` is called
// before each read of the body (a long upload moves its read limit there).
// Errors: kind kInvalid for a body that is no multipart/form-data or is not
// well formed, kTooLarge for one over a limit, others for failing reads or
// temporary files.
core::Result<MultipartForm> ReadMultipartForm(const Request& r, const MultipartLimits& limits,
                                              const std::function<void()>& before_read = {});

// The same over any body stream with the Content-Type value given (the fuzz
// harness and tests feed it bytes directly).
core::Result<MultipartForm> ReadMultipartForm(Body& body, std::string_view content_type,
                                              int64_t declared_length,
                                              const MultipartLimits& limits,
                                              const std::function<void()>& before_read = {});

// The parameters of a header value like `form-data; name="a"; filename=b`
// ("form-data" the type, lower-cased): quoted values unescaped (a backslash
// escapes only the characters that need it, so `"C:\dir\x"` stays as sent),
// `name*=UTF-8''...` percent-decoded and preferred over `name=`. Nothing when
// the value is not that form.
struct HeaderParams {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;  // names lower-cased
  std::string_view Get(std::string_view name) const;
};
std::optional<HeaderParams> ParseHeaderParams(std::string_view value);

}  // namespace yolvanex::http
