// The streaming cleanings against their whole-text counterparts: the same
// bytes for every way the input is cut into chunks.

#include "sqlclient/dump_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sqlclient/dump.h"

namespace yolvanex::sqlclient {
namespace {

// Inputs that put every rule's look-ahead at a chunk's edge.
std::vector<std::string> TrickyInputs() {
  // Backtick runs matter most here: after the host, an odd run closes the name, while an even run
  // is settled only by what follows or by the end of the text. Two literals are written with care:
  // the one with a NUL passes its length 4, since the byte would otherwise end the string, and
  // "\xc3\xa9" stands apart from CREATE because the hex escape would swallow the C.
  return {
      "DELIMITER ;;\n/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER t "
      "BEFORE INSERT ON a FOR EACH ROW SET NEW.v = 1 */;;\nDELIMITER ;\n",
      "  DELIMITER ;; \nx",
      "DELIMITER ;; \r\nx",
      "DELIMITER $$\nSELECT 1;;\n",
      "DELIMITER ;;",
      "DELIMITER",
      "x\nDELIMITER ;\n\nDELIMITER ;;\nDELIMITE",
      "INSERT INTO t VALUES ('a;;b',\"c;;\",`d;;`);;",
      "'it\\';;s';;",
      "'it'';;s';;",
      "`a\\`;;",
      "`a``;;`;;",
      "'open;;",
      "'ends with a backslash\\",
      "\"doubled\"\"\";;;",
      ";;;;;",
      "/* DEFINER=`u`@`h` ;; */;;",
      "/*M!100100 definer = `a``b`@`%` x*/",
      "/*!50013 DEFINER=`root`@`localhost` SQL SECURITY DEFINER */",
      "/*M*/;;/**/;;/*/;;*/;;/*M",
      "/*!*/;;/*!",
      "CREATE DEFINER=`root`@`localhost` PROCEDURE `p`()\nbegin select 1; end\n;;",
      "create\n definer = `a``b`@`%` FUNCTION f",
      "RECREATE DEFINER=`a`@`b`",
      "SELECT 'CREATE DEFINER=`a`@`b`'",
      "CREATE DEFINER=CURRENT_USER VIEW v",
      "CREATE DEFINER=`a`@`b`",
      "CREATE DEFINER=`a`@`b``",
      "CREATE DEFINER=`a`@`b`` x",
      "CREATE DEFINER=`a`@`b`` x ``` y",
      "CREATE DEFINER=`a`@`b```` x `` y ;;",
      "CREATE DEFINER=```a`@`b` P",
      "CREATE DEFINER=`a``@`b` P",
      "CREATE DEFINER=`a`` P",
      "CREATE\tDEFINER\n=\n`a`@`b`;;(CREATE DEFINER=`c`@`d`)xCREATE DEFINER=`e`@`f`",
      "/*!40101 unclosed ;; DEFINER=`a`@`b`",
      std::string("\xff;;\0", 4),
      "\xc3\xa9"
      "CREATE DEFINER=`a`@`b` x",
      "-- h\n\\restrict abc123XYZ\nSET x;\n\\unrestrict abc123XYZ\n",
      "a\n\\restrict k",
      "\\restrict k\r\nb",
      "\\restrict k-1\n \\restrict k\n\\restrictk\n",
      "\\restrict k\n",
      "\\unrestrict\n\\unrestrict \n\\",
      "",
      "\n\n",
      "\n\\restrict a\n\\restrict b\n\n",
      "--\n\n\\restrict K1\nINSERT 'x\n\\restrict K1\n\\unrestrict K2\n';\n\\unrestrict K1\n",
      "-x\n\\unrestrict a\n\\restrict a\n\\unrestrict a",
  };
}

// Fragments that random inputs are made of.
const std::vector<std::string>& Fragments() {
  // Many fragments are halves of a construct, so a random row of them opens quotes and comments
  // that may never close. "CREATE", " ", "DEFINER", "=" and "`a`@`b`" in a row make a full clause,
  // and "C" or "_" before it tests the word boundary. The NUL needs the counted constructor, as a
  // literal would give an empty string.
  static const std::vector<std::string> f = {
      "DELIMITER ;;\n",
      "DELIMITER ;\n",
      "DELIMITER $$\n",
      ";;",
      ";",
      "'",
      "\"",
      "`",
      "``",
      "\\",
      "/*",
      "*/",
      "/*!",
      "/*M!",
      "M",
      "!",
      "CREATE",
      "create",
      " ",
      "\n",
      "\t",
      "DEFINER",
      "=",
      "`a`@`b`",
      "@",
      "\\restrict k1\n",
      "\\unrestrict k1",
      "x",
      "C",
      "_",
      "\xe9",
      std::string(1, '\0'),
  };
  return f;
}

std::string RandomInput(std::mt19937& rng) {
  std::uniform_int_distribution<size_t> count(1, 24);
  // Both bounds are inclusive, hence the size less one.
  std::uniform_int_distribution<size_t> pick(0, Fragments().size() - 1);
  std::string s;
  for (size_t n = count(rng); n > 0; --n) s += Fragments()[pick(rng)];
  return s;
}

// The stage's output for `input` cut at `cuts` (ascending offsets).
template <typename Stage>
std::string Streamed(std::string_view input, const std::vector<size_t>& cuts) {
  StringSink out;
  Stage stage(out);
  size_t from = 0;
  // Equal neighbouring cuts, or a cut at 0, give an empty Write, which a stage must bear without
  // changing its output.
  for (size_t cut : cuts) {
    EXPECT_TRUE(stage.Write(input.substr(from, cut - from)));
    from = cut;
  }
  EXPECT_TRUE(stage.Write(input.substr(from)));
  // Close decides and hands on what the stage still holds back; read before it, the output could
  // be short.
  EXPECT_TRUE(stage.Close());
  return out.bytes();
}

// Both cleanings in the dump's order, as a stream and as whole text.
class BothStages : public DumpSink {
 public:
  // Bytes enter the restrict filter, go on to the definer stripper and end in `out`. The stages
  // are chained from the back, so definers_ is declared first and outlives the filter that refers
  // to it.
  explicit BothStages(DumpSink& out) : definers_(out), restrict_lines_(definers_) {}
  core::Status Write(std::string_view bytes) override { return restrict_lines_.Write(bytes); }
  // Closing the first stage is enough: it flushes into the second and then closes that one, which
  // does the same towards the sink.
  core::Status Close() override { return restrict_lines_.Close(); }

 private:
  DefinerStripper definers_;
  RestrictLineFilter restrict_lines_;
};

std::string BothWhole(std::string_view input) {
  // The inner call runs first, matching the order of the chained stages.
  return stripNativeDefiners(dropRestrictLines(input));
}

// Every single cut, every pair of cuts and one byte at a time.
std::vector<std::vector<size_t>> Splits(size_t size, bool pairs) {
  // Starts with one empty list of cuts, which means the whole input in a single write.
  std::vector<std::vector<size_t>> splits = {{}};
  for (size_t a = 0; a <= size; ++a) {
    splits.push_back({a});
    if (!pairs) continue;
    // b starts at a, so an empty middle chunk is covered too. An input of 3 bytes gives 1 uncut
    // form, 4 single cuts, 10 pairs and the bytewise form, 16 in all. Pairs grow with the square
    // of the length, so they suit only short inputs.
    for (size_t b = a; b <= size; ++b) splits.push_back({a, b});
  }
  std::vector<size_t> bytes;
  for (size_t a = 1; a < size; ++a) bytes.push_back(a);
  splits.push_back(bytes);
  return splits;
}

template <typename Stage>
void ExpectSameForEverySplit(std::string_view input, const std::string& whole, bool pairs) {
  for (const auto& cuts : Splits(input.size(), pairs)) {
    const std::string got = Streamed<Stage>(input, cuts);
    // PrintToString escapes line feeds and NULs, so that the report shows them. The return after
    // the first mismatch keeps one bad input from reporting hundreds of cuts.
    if (got != whole) {
      std::string shown;
      for (size_t c : cuts) shown += std::to_string(c) + " ";
      ADD_FAILURE() << "input " << ::testing::PrintToString(input) << " cut at " << shown
                    << "\n got " << ::testing::PrintToString(got) << "\nwant "
                    << ::testing::PrintToString(whole);
      return;
    }
  }
}

TEST(DumpStream, CleaningsGiveTheWholeTextBytesForEverySplit) {
  for (const auto& input : TrickyInputs()) {
    ExpectSameForEverySplit<RestrictLineFilter>(input, dropRestrictLines(input), true);
    ExpectSameForEverySplit<DefinerStripper>(input, stripNativeDefiners(input), true);
    // The chain is checked as well as each stage alone, because the second stage sees chunks cut
    // where the first one flushes, not where the input was cut.
    ExpectSameForEverySplit<BothStages>(input, BothWhole(input), true);
  }
}

TEST(DumpStream, RandomMixturesOfTheRulesGiveTheWholeTextBytes) {
  // A fixed seed, so a failing input comes up again on the next run with the same standard
  // library.
  std::mt19937 rng(20261217);
  // Ends at the first failing input. Pairs of cuts are left out below, as 1500 inputs of up to 24
  // fragments would make them slow.
  for (int n = 0; n < 1500 && !HasFailure(); ++n) {
    const std::string input = RandomInput(rng);
    ExpectSameForEverySplit<RestrictLineFilter>(input, dropRestrictLines(input), false);
    ExpectSameForEverySplit<DefinerStripper>(input, stripNativeDefiners(input), false);
    ExpectSameForEverySplit<BothStages>(input, BothWhole(input), false);
  }
}

TEST(DumpStream, LongConstructsAcrossManyChunks) {
  // A quoted value, a comment and a routine head far longer than a chunk,
  // fed in pieces of a few bytes as a slow pipe would.
  const std::string input = "INSERT INTO t VALUES ('" + std::string(300000, 'q') + "\\';;'),(" +
                            std::string(70000, '7') + ");;\n/*!50003 " + std::string(200000, 'c') +
                            " DEFINER=`a`@`b` */;;\nCREATE " + std::string(100000, ' ') +
                            "DEFINER=`u`@`h` PROCEDURE p() x;;\n";
  std::vector<size_t> cuts;
  for (size_t at = 7; at < input.size(); at += 4093) cuts.push_back(at);
  EXPECT_EQ(Streamed<BothStages>(input, cuts), BothWhole(input));
}

// Counts what reaches it.
class CountingSink : public DumpSink {
 public:
  // Keeps no bytes, so the limit can be reached without storing a dump of that size.
  core::Status Write(std::string_view bytes) override {
    count += bytes.size();
    return core::Ok();
  }
  size_t count = 0;
};

TEST(DumpStream, BoundedSinkAllowsTheLimitExactlyAndRefusesAWriteWhole) {
  CountingSink out;
  BoundedSink bounded(out);
  const std::string mebibyte(1 << 20, 'a');
  for (size_t i = 0; i < kMaxDumpBytes / mebibyte.size() - 1; ++i) {
    ASSERT_TRUE(bounded.Write(mebibyte));
  }
  // One byte short of a mebibyte, which leaves room for exactly one more byte below the limit.
  ASSERT_TRUE(bounded.Write(std::string_view(mebibyte).substr(1)));
  // Two bytes for one byte of room: the write is refused whole, so not even the "b" may reach the
  // sink.
  auto st = bounded.Write("bc");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "dump exceeds 128 MB limit");
  EXPECT_EQ(out.count, kMaxDumpBytes - 1);
  // A refused write is not counted, so a single byte still fits and brings the total to the limit
  // itself; the next one is refused.
  EXPECT_TRUE(bounded.Write("b"));
  EXPECT_EQ(out.count, kMaxDumpBytes);
  EXPECT_FALSE(bounded.Write("c"));
}

TEST(DumpStream, PieceSinkKeepsTheBytesAcrossItsPieces) {
  // Writes of odd sizes that end, start and straddle piece boundaries.
  std::string want;
  PieceSink pieces;
  std::mt19937 rng(7);
  // Lengths run from an empty write to 17 bytes more than a piece, so one write may have to fill
  // up a piece and go on in the next.
  std::uniform_int_distribution<size_t> length(0, PieceSink::kPieceBytes + 17);
  while (want.size() < 3 * PieceSink::kPieceBytes + 5) {
    std::string chunk(length(rng), '\0');
    for (char& c : chunk) c = static_cast<char>(rng());
    ASSERT_TRUE(pieces.Write(chunk));
    want += chunk;
  }
  std::string got;
  size_t count = 0;
  pieces.ForEachPiece([&](std::string_view piece) {
    got.append(piece);
    ++count;
  });
  EXPECT_EQ(pieces.size(), want.size());
  // The piece count is the size rounded up: 3 full pieces and 5 bytes would give 4.
  EXPECT_EQ(count, (want.size() + PieceSink::kPieceBytes - 1) / PieceSink::kPieceBytes);
  // Compared as a plain truth value, since EXPECT_EQ would print megabytes of random bytes on
  // failure.
  EXPECT_TRUE(got == want);

  PieceSink empty;
  // Memory is mapped only when a byte needs it, so the callback must not run at all here.
  empty.ForEachPiece([](std::string_view) { ADD_FAILURE() << "an empty sink has no piece"; });
  EXPECT_EQ(empty.size(), 0u);
}

}  // namespace
}  // namespace yolvanex::sqlclient
