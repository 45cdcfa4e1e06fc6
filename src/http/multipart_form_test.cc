/*
 * Builds multipart bodies by hand, streams them through ReadMultipartForm in reads of chosen
 * sizes, and checks the parts that come back or the kind of error. Small helpers assemble the
 * parts, cut up the stream and copy a file's content back out through a real descriptor. The later
 * tests set the memory share so that content stays in memory, spools, or outgrows its share
 * midway, and some also look at the temporary directory or the process's open descriptors. Header
 * values are parsed on their own at the end.
 */
#include "http/multipart_form.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>

#include "core/files.h"

namespace yolvanex::http {
namespace {

// Part and the closing `--XyZ--` texts spell this boundary out again, so a change here must be
// made there too.
constexpr char kType[] = "multipart/form-data; boundary=XyZ";

// A body handed out at most `step` bytes per read, as a slow link does.
class SteppedBody : public Body {
 public:
  SteppedBody(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  // Returns 0 once the data is used up, which ends the body. pos_ never passes data_.size(), so
  // the subtraction cannot wrap.
  core::Result<size_t> Read(std::span<char> buf) override {
    const size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

// `extra_header` must bring its own CRLF; the bare CRLF after it is the blank line that ends the
// headers. The CRLF after the content belongs to the next boundary line, not to the value.
std::string Part(std::string_view disposition, std::string_view content,
                 std::string_view extra_header = "") {
  return "--XyZ\r\nContent-Disposition: " + std::string(disposition) + "\r\n" +
         std::string(extra_header) + "\r\n" + std::string(content) + "\r\n";
}

// max_record_memory stays 0, so the parts' records go uncounted and max_parts bounds them.
MultipartLimits Roomy() { return {.max_memory = 1 << 20, .max_body = 8 << 20, .max_parts = 100}; }

core::Result<MultipartForm> Read(const std::string& body, size_t step = 1 << 20,
                                 MultipartLimits limits = Roomy(), std::string_view type = kType) {
  SteppedBody b(body, step);
  return ReadMultipartForm(b, type, static_cast<int64_t>(body.size()), limits);
}

// Goes through CopyTo, then reads at most 1 MiB back, so larger content needs core::ReadAll
// instead. A failed read comes back as empty text.
std::string Content(const FormFile& f) {
  char name[] = "/tmp/yol-form-test-XXXXXX";
  // mkstemp writes the chosen name into the array, which must therefore be writable. Once
  // unlinked, the file lives only as long as the descriptor.
  core::Fd fd(::mkstemp(name));
  ::unlink(name);
  EXPECT_TRUE(f.CopyTo(fd.get(), name));
  ::lseek(fd.get(), 0, SEEK_SET);
  auto back = core::ReadAtMost(fd.get(), 1 << 20, name);
  return back ? *back : "";
}

TEST(MultipartFormTest, FieldsAndFilesInOrderWhateverTheChunks) {
  // The second part holds a line that starts like the boundary but runs on, so it must stay
  // content. The part without a `name` is dropped, which leaves three of the four files.
  const std::string body =
      "preamble a client may send\r\n" + Part(R"(form-data; name="folder_id")", "a/b") +
      Part(R"(form-data; name="files"; filename="a/b.txt")", "one\r\n--XyZnot a boundary",
           "Content-Type: text/plain\r\n") +
      Part(R"(form-data; name="files"; filename="x"; filename*=UTF-8''caf%C3%A9.txt)", "") +
      Part(R"(form-data; name="files"; filename="C:\dir\q\"uote.txt")", "3") +
      Part(R"(form-data; filename="nameless.txt")", "dropped") +
      Part(R"(FORM-DATA ; NAME=note)", "plain") + "--XyZ--\r\nepilogue";
  // One byte per read splits each boundary and header across reads; 1 MiB hands over the whole
  // body at once.
  for (size_t step : {size_t{1}, size_t{7}, size_t{1} << 20}) {
    auto form = Read(body, step);
    ASSERT_TRUE(form) << step << ": " << form.error().message();
    EXPECT_EQ(form->Value("folder_id"), "a/b");
    EXPECT_EQ(form->Value("note"), "plain");
    EXPECT_EQ(form->Value("absent"), "");
    ASSERT_EQ(form->files.size(), 3u) << step;
    EXPECT_EQ(form->files[0].field, "files");
    EXPECT_EQ(form->files[0].filename, "a/b.txt");
    EXPECT_EQ(form->files[0].content_type, "text/plain");
    EXPECT_EQ(Content(form->files[0]), "one\r\n--XyZnot a boundary");
    EXPECT_EQ(form->files[1].filename, "caf\xc3\xa9.txt");
    EXPECT_EQ(form->files[1].size(), 0);
    // Only the backslash before the quote is an escape; the two in `C:\dir\q` stay as sent.
    EXPECT_EQ(form->files[2].filename, "C:\\dir\\q\"uote.txt");
    EXPECT_EQ(Content(form->files[2]), "3");
  }
}

TEST(MultipartFormTest, RefusesWhatIsNoFormOrPassesALimit) {
  const std::string one = Part(R"(form-data; name="a")", "12345") + "--XyZ--\r\n";
  // The limits sit close to the input: the value is 5 bytes against a memory share of 4. A
  // max_parts of 0 allows no part at all, unlike max_record_memory, where 0 means uncounted.
  struct Case {
    const char* what;
    std::string body;
    std::string type;
    MultipartLimits limits;
    core::ErrorKind kind;
  } cases[] = {
      {"not multipart", one, "text/plain", Roomy(), core::ErrorKind::kInvalid},
      {"no boundary", one, "multipart/form-data", Roomy(), core::ErrorKind::kInvalid},
      {"no boundary line", "just text", kType, Roomy(), core::ErrorKind::kInvalid},
      {"cut before the close", Part(R"(form-data; name="a")", "12345"), kType, Roomy(),
       core::ErrorKind::kInvalid},
      {"cut in a part", "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n123", kType,
       Roomy(), core::ErrorKind::kInvalid},
      {"header without colon", "--XyZ\r\nnonsense\r\n\r\nx\r\n--XyZ--", kType, Roomy(),
       core::ErrorKind::kInvalid},
      {"body over its limit",
       one,
       kType,
       {.max_memory = 100, .max_body = 20, .max_parts = 9},
       core::ErrorKind::kTooLarge},
      {"value over the memory share",
       one,
       kType,
       {.max_memory = 4, .max_body = 1000, .max_parts = 9},
       core::ErrorKind::kTooLarge},
      {"one part too many",
       one + one,
       kType,
       {.max_memory = 100, .max_body = 1000, .max_parts = 0},
       core::ErrorKind::kTooLarge},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{3}, size_t{1} << 20}) {
      auto form = Read(c.body, step, c.limits, c.type);
      ASSERT_FALSE(form) << c.what;
      EXPECT_EQ(form.error().kind(), c.kind) << c.what << ": " << form.error().message();
    }
  }
  // Exactly at the limits is fine.
  std::string parts;
  // Empty files take nothing from the memory share, so even a max_memory of 0 lets them through.
  for (int i = 0; i < 3; ++i) parts += Part(R"(form-data; name="f"; filename="e")", "");
  parts += "--XyZ--";
  auto exact = Read(
      parts, 5, {.max_memory = 0, .max_body = static_cast<int64_t>(parts.size()), .max_parts = 3});
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->files.size(), 3u);
}

TEST(MultipartFormTest, FilesOverTheMemoryShareGoToUnnamedTemporaryFiles) {
  // The path is taken before TMPDIR changes, and the process id keeps parallel runs apart.
  const std::filesystem::path tmp =
      std::filesystem::temp_directory_path() / ("yol-form-spool-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  const char* saved = ::getenv("TMPDIR");
  // Copied because setenv may invalidate the text getenv returned. Afterwards `saved` only tells
  // an unset TMPDIR from an empty one.
  const std::string old = saved != nullptr ? saved : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);

  std::string big(300000, 'b');
  // Marks every 997th byte with the low byte of its position (997 gives 229), so misplaced content
  // does not compare equal by being all 'b'.
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>(i);
  const std::string body = Part(R"(form-data; name="files"; filename="small")", "tiny") +
                           Part(R"(form-data; name="files"; filename="big")", big) + "--XyZ--";
  int reads = 0;
  SteppedBody b(body, 4096);
  auto form = ReadMultipartForm(
      b, kType, -1, {.max_memory = 1000, .max_body = 1 << 20, .max_parts = 5}, [&] { ++reads; });
  ASSERT_TRUE(form) << form.error().message();
  // A read yields at most 4096 bytes, so a body of just over 300000 needs at least 73 calls of the
  // callback.
  EXPECT_GE(reads, static_cast<int>(body.size() / 4096));
  ASSERT_EQ(form->files.size(), 2u);
  EXPECT_EQ(Content(form->files[0]), "tiny");
  EXPECT_EQ(form->files[1].size(), static_cast<int64_t>(big.size()));
  EXPECT_EQ(Content(form->files[1]), big);
  // The first bytes of either kind, and all of a shorter one.
  for (const FormFile& f : form->files) {
    // Nothing, a part of both files, one byte less than the big file, and more than either holds.
    for (size_t limit : {size_t{0}, size_t{3}, size_t{299999}, size_t{400000}}) {
      auto head = f.ReadAtMost(limit);
      ASSERT_TRUE(head) << head.error().message();
      EXPECT_EQ(*head, Content(f).substr(0, limit)) << f.filename << " " << limit;
    }
  }
  // The spool has no name while the form holds it.
  EXPECT_TRUE(std::filesystem::is_empty(tmp));

  if (saved != nullptr) {
    ::setenv("TMPDIR", old.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  std::filesystem::remove_all(tmp);
}

// However many parts spool, the form holds one temporary file; the parts'
// records are bounded by their own memory share, not by a count.
TEST(MultipartFormTest, SpooledFilesShareOneTemporaryFileAndRecordsAreBounded) {
  std::string body;
  size_t records = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "f" + std::to_string(i);
    body += Part(R"(form-data; name="files"; filename=)" + name,
                 std::string(100 + i, static_cast<char>('a' + i % 26)));
    // What the form should charge for this part: 256 + 5 for "files" + 2 for "f0" makes 263. No
    // content type is sent, so none is counted.
    records += kPartRecordBytes + std::string_view("files").size() + name.size();
  }
  body += "--XyZ--";
  // The listing's own descriptor is counted too, but equally in each call, so differences stay
  // exact.
  auto descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  const auto before = descriptors();
  auto form = Read(body, 1 << 20,
                   {.max_memory = 0,
                    .max_body = 1 << 20,
                    .max_parts = std::numeric_limits<size_t>::max(),
                    .max_record_memory = records});
  ASSERT_TRUE(form) << form.error().message();
  // With no memory share all forty files spool, yet only one descriptor is added.
  EXPECT_EQ(descriptors(), before + 1);
  ASSERT_EQ(form->files.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(Content(form->files[i]), std::string(100 + i, static_cast<char>('a' + i % 26))) << i;
  }
  // Dropping the form releases the last owners of the spool, which closes its descriptor.
  form = {};
  EXPECT_EQ(descriptors(), before);

  // The contents now fit in memory, so the record share, one byte short, is the only limit that
  // can fail.
  auto over = Read(body, 1 << 20,
                   {.max_memory = 1 << 20,
                    .max_body = 1 << 20,
                    .max_parts = std::numeric_limits<size_t>::max(),
                    .max_record_memory = records - 1});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), core::ErrorKind::kTooLarge);
}

// Content of several MiB kept in memory comes back whole and in order, and
// so does content that outgrew the memory share after several MiB were kept.
TEST(MultipartFormTest, LargeContentInMemoryOrSpooledLaterComesBackWhole) {
  std::string big((3 << 20) + 12345, '\0');
  // Neighbouring bytes differ (index 1 gives 247, index 2 gives 238), so a lost or doubled byte
  // shifts what follows and shows up.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  const std::string body = Part(R"(form-data; name="files"; filename="big")", big) + "--XyZ--";
  // 4 MiB holds the whole content of just over 3 MiB; 2 MiB runs out partway, after much of it was
  // already kept.
  for (size_t memory : {size_t{4} << 20, size_t{2} << 20}) {
    SteppedBody b(body, 65536);
    auto form = ReadMultipartForm(b, kType, -1,
                                  {.max_memory = memory, .max_body = 8 << 20, .max_parts = 5});
    ASSERT_TRUE(form) << form.error().message();
    ASSERT_EQ(form->files.size(), 1u);
    char name[] = "/tmp/yol-form-test-XXXXXX";
    core::Fd fd(::mkstemp(name));
    ::unlink(name);
    ASSERT_TRUE(form->files[0].CopyTo(fd.get(), name));
    ::lseek(fd.get(), 0, SEEK_SET);
    auto back = core::ReadAll(fd.get(), name);
    ASSERT_TRUE(back) << back.error().message();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both large strings on a mismatch.
    EXPECT_TRUE(*back == big) << memory;
    auto head = form->files[0].ReadAtMost((1 << 20) + 1);
    ASSERT_TRUE(head) << head.error().message();
    EXPECT_TRUE(*head == big.substr(0, (1 << 20) + 1)) << memory;
  }
}

TEST(HeaderParamsTest, Forms) {
  // Covers a semicolon inside quotes, a lower-case charset with a language tag, and a trailing
  // semicolon, all of which are accepted.
  auto p = ParseHeaderParams(R"(form-data; name="a;b"; filename*=utf-8'en'%41%2f.txt; x=1;)");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type, "form-data");
  EXPECT_EQ(p->Get("name"), "a;b");
  EXPECT_EQ(p->Get("filename"), "A/.txt");
  EXPECT_EQ(p->Get("x"), "1");
  // An extended value in a charset other than UTF-8, or badly encoded, is
  // left out and the plain one stays.
  p = ParseHeaderParams(R"(form-data; filename="k"; filename*=latin1''%E9; name*=UTF-8''%zz)");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Get("filename"), "k");
  EXPECT_EQ(p->Get("name"), "");
  // In turn: no text, no type, a parameter without `=`, an unclosed quote, and a space inside the
  // type.
  for (const char* bad : {"", ";x=1", "form-data; name", "form-data; name=\"open", "a b"}) {
    EXPECT_FALSE(ParseHeaderParams(bad)) << bad;
  }
}

}  // namespace
}  // namespace yolvanex::http
