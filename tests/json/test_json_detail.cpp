// The pieces beneath the document model: arena, reader and writer, each on its own.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "json/detail/Arena.h"
#include "json/detail/Parser.h"
#include "json/detail/Writer.h"

namespace {

using kyr::detail::TkyrJSONArena;

// Checks each size against its class from both sides: the block must be large enough, and the
// class below must be too small.
TEST(JSONArena, SizeClassesCoverEverySizeWithLittleWaste) {
  for (std::size_t size = 1; size < 70000; ++size) {
    const std::size_t cls = TkyrJSONArena::SizeClass(size);
    const std::size_t block = TkyrJSONArena::ClassSize(cls);
    ASSERT_GE(block, size) << size;
    ASSERT_EQ(block % TkyrJSONArena::kGranule, 0U) << size;
    // At most a quarter of the size plus one granule may go unused: a request for 1000 bytes gets
    // no more than 1250 plus a granule.
    ASSERT_LE(block, size + size / 4 + TkyrJSONArena::kGranule) << size;
    // The next smaller class would not do.
    ASSERT_LT(TkyrJSONArena::ClassSize(cls - 1), size) << size;
  }
  // Even a size no machine could serve must map to a class inside the table, or the class number
  // would index past its end.
  const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2;
  EXPECT_LT(TkyrJSONArena::SizeClass(huge), TkyrJSONArena::kClassCount);
}

TEST(JSONArena, FreedBlocksAreHandedOutAgain) {
  TkyrJSONArena arena;
  void* a = arena.Allocate(1000);
  void* b = arena.Allocate(40);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % TkyrJSONArena::kGranule, 0U);
  // The size is passed back because it selects the class the block returns to, so it must be one
  // of the same class as the size asked for.
  arena.Free(a, 1000);
  arena.Free(b, 40);
  EXPECT_EQ(arena.Allocate(990), a);  // same class
  EXPECT_EQ(arena.Allocate(33), b);
  // The block at b went out again one line above, so a second request must get another one.
  EXPECT_NE(arena.Allocate(40), b);

  // Text blocks: a stored copy is ours to give back, and Holds knows it.
  const std::string source(5000, 'q');
  const std::string_view stored = arena.StoreText(source);
  EXPECT_EQ(stored, source);
  EXPECT_NE(stored.data(), source.data());
  EXPECT_TRUE(arena.Holds(stored));
  // Holds goes by address and not by content: source has the same text but lies outside the arena.
  EXPECT_FALSE(arena.Holds(source));
  EXPECT_TRUE(arena.StoreText({}).empty());

  // Repeated replacement settles: nothing new is reserved.
  std::string_view current = arena.StoreText(source);
  const std::size_t reserved = arena.ReservedBytes();
  for (int i = 0; i < 1000; ++i) {
    // The new copy is stored before the old one is freed, as in a real replacement, so the blocks
    // take turns. The space reserved before the loop must already have room for both.
    const std::string_view next = arena.StoreText(source);
    arena.FreeText(current);
    current = next;
  }
  EXPECT_EQ(arena.ReservedBytes(), reserved);

  arena.Release();
  // A release shrinks the arena to its first block instead of emptying it, and views handed out
  // earlier no longer count as held.
  EXPECT_EQ(arena.ReservedBytes(), TkyrJSONArena::kInitialSize);
  EXPECT_FALSE(arena.Holds(stored));
  // Free lists went with the release: nothing handed out twice.
  void* c = arena.Allocate(1000);
  // A free list that survived the release could hand out a block that fresh space also covers, and
  // the two pointers would then be equal.
  void* d = arena.Allocate(1000);
  EXPECT_NE(c, d);
}

TEST(JSONArena, ThreadCacheHandsBackAReleasedArena) {
  auto arena = kyr::detail::AcquireArena();
  // Kept for the comparison below, as the owning pointer is moved away.
  TkyrJSONArena* raw = arena.get();
  arena->Allocate(100000);
  kyr::detail::RecycleArena(std::move(arena));
  auto again = kyr::detail::AcquireArena();
  EXPECT_EQ(again.get(), raw);
  // The arena comes back released, without the space its last user had reserved.
  EXPECT_EQ(again->ReservedBytes(), TkyrJSONArena::kInitialSize);
  auto second = kyr::detail::AcquireArena();  // the cache holds one
  EXPECT_NE(second.get(), raw);
}

// Records what the reader reports, one line per event.
struct RecordingSink {
  struct Container {
    std::vector<std::string> FEvents;
  };
  using TContainer = Container;
  using TNested = Container*;

  // Owns the nested containers through pointers, so the addresses given out by Open stay valid
  // when the vector grows.
  std::vector<std::unique_ptr<Container>> FNested;

  // Indexed by the enum's value, so the letters must stay in the order of TkyrJSONtype.
  static char TypeLetter(kyr::TkyrJSONtype aType) { return "UOLSNBZ"[aType]; }
  // Writes type, name and text, as in "S:a=x"; in an array the name is empty, as in "N:=1".
  void Scalar(Container& aTarget, kyr::TkyrJSONtype aType, std::string_view aName, std::string_view aText) {
    aTarget.FEvents.push_back(std::string(1, TypeLetter(aType)) + ":" + std::string(aName) + "=" +
                              std::string(aText));
  }
  // The first event of a nested container is its own heading, such as "L:p"; its members follow.
  Container* Open(kyr::TkyrJSONtype aType, std::string_view aName) {
    FNested.push_back(std::make_unique<Container>());
    FNested.back()->FEvents.push_back(std::string(1, TypeLetter(aType)) + ":" + std::string(aName));
    return FNested.back().get();
  }
  static Container& Inside(Container* aNested) { return *aNested; }
  // Folds a nested container into one event of its parent: "L:p", "N:=1" and "Z:=null" become
  // "L:p(N:=1 Z:=null)". The parser closes what it opened even after a fault, which is why the
  // faulty cases below still show "O:a(N:b=1)".
  static void Close(Container& aParent, Container* aNested) {
    std::string joined = aNested->FEvents.front() + "(";
    for (std::size_t i = 1; i < aNested->FEvents.size(); ++i) {
      joined += (i > 1 ? " " : "") + aNested->FEvents[i];
    }
    aParent.FEvents.push_back(joined + ")");
  }
};

struct ParseResult {
  bool ok;
  std::string events;
  std::size_t consumed;
};

ParseResult Parse(std::string_view aText, bool aArray, int aMaxDepth = 64) {
  // One byte longer than the text, so that a NUL stands at the end pointer to stop the scan. It
  // also keeps the buffer from being empty when the text is.
  std::vector<char> padded(aText.size() + 1, '\0');
  std::memcpy(padded.data(), aText.data(), aText.size());
  RecordingSink sink;
  RecordingSink::Container top;
  kyr::detail::TkyrJSONParser<RecordingSink> parser(padded.data(), padded.data() + aText.size(), sink,
                                                    aMaxDepth);
  const bool ok = aArray ? parser.ParseArray(top) : parser.ParseObject(top);
  std::string events;
  for (const std::string& e : top.FEvents) {
    events += (events.empty() ? "" : " ") + e;
  }
  // The buffer ends with this call, so the position goes out as an offset and the events as copied
  // strings.
  return {ok, events, static_cast<std::size_t>(parser.Position() - padded.data())};
}

TEST(JSONParser, ReportsMembersAndFaults) {
  // Some rows show how lenient the reader is. A "#" comment runs to the end of its line and
  // swallows the "b" member, a missing comma and one trailing comma pass, and FALSE is reported as
  // false. Bare names lose their first and last character, as if those were quotes, so TRUE
  // becomes RU. Two commas in a row are a fault. Members read before a fault stay reported.
  const struct {
    const char* input;
    bool array;
    bool ok;
    const char* events;
    std::size_t consumed;  // where the position stands afterwards
  } cases[] = {
      {R"({"a":"x","b":-1.5e+3,"c":true})", false, true, "S:a=x N:b=-1.5e+3 B:c=true", 30},
      {R"( {"o":{"p":[1,null]}} tail)", false, true, "O:o(L:p(N:=1 Z:=null))", 21},
      {"{\"a\":1 # note, \"b\":2\n \"c\":FALSE,}", false, true, "N:a=1 B:c=false", 33},
      {R"({TRUE:1,false:2})", false, true, "N:RU=1 N:als=2", 16},
      {R"({"s":"q\"r\\","t":"\u00e9"})", false, true, R"(S:s=q\"r\\ S:t=\u00e9)", 27},
      // A fault returns false with the position back at the opening bracket.
      {R"({"a":1,"b":tru})", false, false, "N:a=1", 0},
      {R"({"a":{"b":1,"c":?}})", false, false, "O:a(N:b=1)", 0},
      {R"({"a":"open)", false, false, "", 0},
      {R"({"a":"\u12"})", false, false, "", 0},
      {R"({"a":1.})", false, false, "", 0},
      {R"({"a" 1})", false, false, "", 0},
      {"[1 2,,]", true, false, "N:=1 N:=2", 0},
      {"[]", true, true, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const ParseResult r = Parse(c.input, c.array);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.events, c.events);
    EXPECT_EQ(r.consumed, c.consumed);
  }

  // A NUL byte inside a string is content; only the one at the end stops the scan.
  const std::string withNul("{\"a\":\"x\0y\"}", 11);
  const ParseResult r = Parse(withNul, false);
  EXPECT_TRUE(r.ok);
  // Both literals carry their length, 11 bytes in and 7 out, because a plain one would end at the
  // inner NUL.
  EXPECT_EQ(r.events, std::string("S:a=x\0y", 7));
}

TEST(JSONParser, StringsOfEveryLengthAndEnding) {
  // Lengths of every kind, with an escaped quote in the middle.
  for (std::size_t length = 0; length < 40; ++length) {
    // Lengths from 0 to 39 put the closing quote at different offsets, which matters to a scan
    // that takes several bytes at a time.
    const std::string content(length, 'v');
    EXPECT_EQ(Parse(R"({"k":")" + content + R"("})", false).events, "S:k=" + content);
    // The same text without its closing quote must fail at any of these lengths.
    EXPECT_FALSE(Parse(R"({"k":")" + content, false).ok);
    if (length > 0) {
      std::string escaped = content;
      // The middle letter becomes a backslash and a quote goes in after it: "vvvv" turns into
      // vv\"v. The reader must pass over that quote and report the escape as it stands.
      escaped[length / 2] = '\\';
      escaped.insert(length / 2 + 1, "\"");
      EXPECT_EQ(Parse(R"({"k":")" + escaped + R"("})", false).events, "S:k=" + escaped);
    }
  }
}

TEST(JSONParser, DepthIsBounded) {
  EXPECT_TRUE(Parse("[[[1]]]", true, 3).ok);
  const ParseResult deep = Parse("[[[[1]]]]", true, 3);
  EXPECT_FALSE(deep.ok);
  // The outermost array counts towards the depth but is not reported. The two inside it are opened
  // and closed, and the fourth is refused before Open is called.
  EXPECT_EQ(deep.events, "L:(L:())");
}

TEST(JSONWriter, TextForms) {
  kyr::detail::TkyrNumberBuffer buf;
  // The smallest 32-bit value has no positive counterpart, so writing it by negating first would
  // overflow.
  EXPECT_EQ(kyr::detail::NumberText(std::int32_t{-2147483647 - 1}, buf), "-2147483648");
  // This is 2 to the power of 53 plus 1, which a double cannot hold; a detour through one would
  // print a last digit of 2.
  EXPECT_EQ(kyr::detail::NumberText(std::int64_t{9007199254740993}, buf), "9007199254740993");
  EXPECT_EQ(kyr::detail::NumberText(0.1, buf), "0.1");
  EXPECT_EQ(kyr::detail::NumberText(-1e-300, buf), "-1e-300");

  std::string out;
  kyr::detail::AppendMemberName(out, "n");
  kyr::detail::AppendStringText(out, "v", true);
  out += ',';
  // With the flag set, text that already stands in quotes is not quoted again, while an empty text
  // still gets its pair. With the flag off, the text goes out as it is.
  kyr::detail::AppendStringText(out, R"("already")", true);
  out += ',';
  kyr::detail::AppendStringText(out, "{raw}", false);
  out += ',';
  kyr::detail::AppendStringText(out, "", true);
  out += ',';
  // A decimal comma becomes a point, since a comma would separate two values in JSON.
  kyr::detail::AppendNumberText(out, "1,25");
  EXPECT_EQ(out, R"("n":"v","already",{raw},"",1.25)");

  std::string escaped = "keep,";  // appends, and leaves what was there
  kyr::detail::AppendEscaped(escaped, "a\"\xE2\x82\xAC\x01,");
  EXPECT_EQ(escaped, R"(keep,a\"\u20AC\u0001,)");
}

}  // namespace
