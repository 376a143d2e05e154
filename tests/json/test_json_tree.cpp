// Building documents, lookups, escaping and free-standing documents.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "json/kyrJSON.h"

namespace {

using kyr::TkyrJSON;
using kyr::TkyrObjectJSON;

// With no members, the text depends on the array flag alone, so switching it on an empty document
// is enough to change the brackets.
TEST(JSONBuild, FreshDocumentTexts) {
  TkyrJSON doc;
  EXPECT_EQ(doc.Text(), "{}");
  doc.SetIsArray(true);
  EXPECT_EQ(doc.Text(), "[]");
}

TEST(JSONBuild, AddOperationsWriteCompactJSON) {
  TkyrJSON doc;
  doc.AddPair("s", "text");
  // A string value that is itself JSON text is nested, not quoted: the expected text shows raw and
  // rawlist without the quotes that s gets.
  doc.AddPair("raw", R"({"x":[1,2]})");
  doc.AddPair("rawlist", "[3]");
  doc.AddPair("i", std::int32_t{-5});
  // This is 2^53 + 1, the first whole number a double cannot hold. A detour through double would
  // write it ending in 992.
  doc.AddPair("l", std::int64_t{9007199254740993});
  doc.AddPair("d", 0.1);
  doc.AddPair("big", 1e21);
  // JSON has no form for NaN, so the member stays but is written as null.
  doc.AddPair("nan", std::numeric_limits<double>::quiet_NaN());
  doc.AddPair("t", true);
  doc.AddPair("f", false);
  doc.AddPair("n");
  doc.AddObject("o", R"({"k":"v"})");
  doc.AddArray("a", R"([1,{"m":null}])");
  EXPECT_EQ(doc.Text(),
            R"({"s":"text","raw":{"x":[1,2]},"rawlist":[3],"i":-5,"l":9007199254740993,"d":0.1,)"
            R"("big":1e+21,"nan":null,"t":true,"f":false,"n":null,"o":{"k":"v"},"a":[1,{"m":null}]})");
  EXPECT_EQ(doc.GetNode("n")->GetJSONType(), kyr::kyrJSONNull);
  EXPECT_EQ(doc.GetNode("o")->GetValueText(), R"({"k":"v"})");
  EXPECT_EQ(doc.GetNode("a")->GetValueText(), R"([1,{"m":null}])");
  // The comparison is exact, so a value that lost digits on its way through the node would fail
  // here.
  EXPECT_EQ(std::get<double>(doc.GetNode("d")->GetValue()), 0.1);

  // What was written reads back to the same text.
  TkyrJSON again;
  again.Read(doc.Text());
  EXPECT_EQ(again.Text(), doc.Text());
}

TEST(JSONBuild, ArrayDocumentsAppendAndWriteNoNames) {
  TkyrJSON doc;
  doc.SetIsArray(true);
  doc.AddPair("", std::int32_t{1});
  doc.AddPair("", std::int32_t{2});
  doc.AddPair("x");
  // The result is an array even though the text is an object: p loses its name and its value [5]
  // becomes the only element, hence [[5]]. The names x, inner and obj are dropped in the same way.
  doc.AddArray("inner", R"({"p":[5]})");
  doc.AddObject("obj", R"({"q":1})");
  EXPECT_EQ(doc.GetCount(), 5);
  EXPECT_EQ(doc.Text(), R"([1,2,null,[[5]],{"q":1}])");
}

TEST(JSONBuild, AddingAnExistingNameUpdatesIt) {
  TkyrJSON doc;
  doc.AddPair("a", "first");
  doc.AddPair("a", std::int32_t{5});  // the type stays a string
  doc.AddObject("o", R"({"x":1})");
  // The second object replaces the first and is not merged into it: x is gone and only y remains.
  doc.AddObject("o", R"({"y":2})");
  doc.AddPair("b", true);
  doc.AddPair("b", false);
  EXPECT_EQ(doc.GetCount(), 3);
  EXPECT_EQ(doc.Text(), R"({"a":"5","o":{"y":2},"b":false})");
}

TEST(JSONBuild, EscapeString) {
  const struct {
    // A std::string and not a char pointer, because one case holds a zero byte and needs its
    // explicit length of 3.
    std::string in;
    const char* out;
  } cases[] = {
      {std::string("\b\t\n\f\r\x01\x1f", 7), R"(\b\t\n\f\r\u0001\u001F)"},
      {std::string("a\0b", 3), R"(a\u0000b)"},
      {R"(q"s/b\)", R"(q\"s\/b\\)"},
      {"plain ~\x7f", "plain ~\x7f"},
      {"\xC3\xA9", R"(\u00E9)"},                // U+00E9
      {"\xE2\x82\xAC", R"(\u20AC)"},            // U+20AC
      {"\xF0\x9F\x98\x80", R"(\uD83D\uDE00)"},  // U+1F600: a surrogate pair
      {"\xF4\x8F\xBF\xBF", R"(\uDBFF\uDFFF)"},  // U+10FFFF
      {"\xFF"
       "a\xC3",
       R"(\uFFFDa\uFFFD)"},                                           // stray and truncated bytes
      {"\xC0\xAF\xED\xA0\x80", R"(\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD)"},  // overlong, surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kyr::EscapeString(c.in), c.out) << c.out;
  }
}

TEST(JSONBuild, EscapeStringsAppliesToNamesAndStringValues) {
  TkyrJSON doc;
  doc.SetEscapeStrings(true);
  doc.AddPair("na\"me", "line\n\xC3\xA9");
  doc.AddPair("na\"me", "x/y");  // found again by the name as given
  doc.AddPair("n\t", std::int32_t{1});
  EXPECT_EQ(doc.Text(), R"({"na\"me":"x\/y","n\t":1})");
  TkyrJSON plain;
  plain.AddPair("k", "a\"b");
  EXPECT_EQ(plain.Text(), R"({"k":"a"b"})");  // written as given without the flag
}

TEST(JSONTree, Lookups) {
  TkyrJSON doc;
  doc.Read(R"({"Sym":"A","sym":"B","list":[10,20],"obj":{"k":"v"}})");
  // Names are compared with case: sym finds the second member although Sym stands before it, and
  // SYM finds nothing.
  EXPECT_EQ(doc.GetNode("sym")->GetValueText(), "B");
  EXPECT_EQ(doc.GetNode("SYM"), nullptr);
  EXPECT_EQ(doc.GetNode("missing"), nullptr);
  EXPECT_EQ(doc.GetItem(0)->GetValueText(), "A");
  // An index outside the range gives null at both ends, here -1 and 4 for four members.
  EXPECT_EQ(doc.GetItem(-1), nullptr);
  EXPECT_EQ(doc.GetItem(doc.GetCount()), nullptr);

  TkyrObjectJSON* list = doc.GetNode("list");
  EXPECT_EQ(list->GetCount(), 2);
  EXPECT_EQ(list->GetItem(1)->GetValueText(), "20");
  EXPECT_EQ(list->GetItem(2), nullptr);
  EXPECT_EQ(doc.GetNode("obj")->GetNode("k")->GetValueText(), "v");

  // Asking a scalar for members finds nothing and leaves it a scalar.
  TkyrObjectJSON* scalar = doc.GetNode("sym");
  EXPECT_EQ(scalar->GetNode("x"), nullptr);
  EXPECT_EQ(scalar->GetItem(0), nullptr);
  EXPECT_EQ(scalar->GetCount(), 0);
  EXPECT_EQ(scalar->GetJSONType(), kyr::kyrJSONString);
  // Only the explicit accessor turns it into an object.
  scalar->GetJSONObject()->AddPair("z", std::int32_t{1});
  EXPECT_EQ(scalar->GetJSONType(), kyr::kyrJSONObject);
  EXPECT_EQ(doc.Text(), R"({"Sym":"A","sym":{"z":1},"list":[10,20],"obj":{"k":"v"}})");
}

TEST(JSONTree, SetNodeAndSetItemCopyTheGivenNode) {
  TkyrJSON doc;
  doc.Read(R"({"a":1,"b":[1,2],"c":3})");
  {
    auto other = std::make_unique<TkyrJSON>();
    other->Read(R"({"x":{"deep":["v"]},"y":"s"})");
    // The copy brings its own name along, so the member a becomes x at the same position.
    doc.SetNode("a", *other->GetNode("x"));
    doc.SetItem(2, *other->GetNode("y"));
    // An unknown name, or an index past the end (3 where the last is 2), changes nothing; neither
    // call appends.
    doc.SetNode("absent", *other->GetNode("y"));
    doc.SetItem(3, *other->GetNode("y"));
    doc.GetNode("b")->SetItem(0, *other->GetNode("y"));
  }  // the source document is gone; the copies stay valid
  EXPECT_EQ(doc.Text(), R"({"x":{"deep":["v"]},"b":["s",2],"y":"s"})");

  // A node may be copied over a place inside its own tree.
  doc.GetNode("x")->SetJSONObject(&doc);
  EXPECT_EQ(doc.Text(), R"({"x":{"x":{"deep":["v"]},"b":["s",2],"y":"s"},"b":["s",2],"y":"s"})");
}

TEST(JSONTree, ClearAndValues) {
  TkyrJSON doc;
  doc.Read(R"({"a":{"b":1},"c":[1]})");
  TkyrObjectJSON* a = doc.GetNode("a");
  // Clearing a node removes its members but keeps it an object, so it is written as {} and the
  // pointer stays usable for the edits below.
  a->Clear();
  EXPECT_EQ(a->GetCount(), 0);
  EXPECT_EQ(doc.Text(), R"({"a":{},"c":[1]})");
  a->SetName("renamed");
  a->SetJSONType(kyr::kyrJSONNumber);
  // A decimal comma comes out as a point in a number node: "1,5" is written as 1.5, without
  // quotes.
  a->SetValue(std::string("1,5"));
  EXPECT_EQ(doc.Text(), R"({"renamed":1.5,"c":[1]})");
  a->SetJSONType(kyr::kyrJSONUndefined);  // writes nothing, and no separator
  EXPECT_EQ(doc.Text(), R"({"c":[1]})");

  doc.Clear();
  EXPECT_EQ(doc.GetCount(), 0);
  EXPECT_EQ(doc.Text(), "{}");
  doc.AddPair("after", "clear");
  EXPECT_EQ(doc.Text(), R"({"after":"clear"})");
}

TEST(JSONFree, NewAndFree) {
  TkyrJSON* doc = kyr::NewJSON();
  ASSERT_NE(doc, nullptr);
  doc->Read(R"({"a":1})");
  EXPECT_TRUE(kyr::FreeJSON(doc));
  // The pointer dangles here, so the answer has to come from its address alone. No document is
  // created between the two calls, because a new one could get the same address and be freed
  // instead.
  EXPECT_FALSE(kyr::FreeJSON(doc));  // already gone
  TkyrJSON onStack;
  EXPECT_FALSE(kyr::FreeJSON(&onStack));  // not ours to free
  EXPECT_FALSE(kyr::FreeJSON(nullptr));

  {
    kyr::TkyrJSONOwner owner;
    TkyrJSON* owned = kyr::NewJSON(&owner);
    owned->AddPair("k", "v");
    kyr::NewJSON(&owner);
    EXPECT_EQ(owner.Count(), 2U);
    EXPECT_FALSE(kyr::FreeJSON(owned));  // belongs to the owner, not to the process list
    EXPECT_TRUE(owner.Free(owned));
    EXPECT_EQ(owner.Count(), 1U);
  }  // the rest goes with the owner (the leak checker would tell)

  // Four threads create and free 200 documents each, all at the same time. Each frees only its
  // own, so a false result means that the shared bookkeeping lost or mixed up an entry.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        TkyrJSON* d = kyr::NewJSON();
        d->Read(R"({"e":"24hrTicker"})");
        EXPECT_TRUE(kyr::FreeJSON(d));
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
}

}  // namespace
