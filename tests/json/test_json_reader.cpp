// Reading: the lenient grammar, what a fault leaves behind, and the compact text written back.
#include <gtest/gtest.h>

#include <string>

#include "json/kyrJSON.h"

namespace {

using kyr::TkyrJSON;
using kyr::TkyrObjectJSON;

std::string Dump(const TkyrJSON& aDoc);

// One node as type:name=value; objects and arrays show their nested document.
std::string DumpNode(const TkyrObjectJSON& aNode) {
  static const char kTypes[] = "UOLSNBZ";
  std::string out(1, kTypes[aNode.GetJSONType()]);
  out += ':';
  out += aNode.GetName();
  out += '=';
  if (aNode.GetJSONType() == kyr::kyrJSONObject || aNode.GetJSONType() == kyr::kyrJSONList) {
    out += aNode.GetJSONObjectIfAny() != nullptr ? Dump(*aNode.GetJSONObjectIfAny()) : "-";
  } else {
    out += aNode.GetValueText();
  }
  return out;
}

std::string Dump(const TkyrJSON& aDoc) {
  std::string out = aDoc.GetIsArray() ? "[" : "{";
  for (std::int64_t i = 0; i < aDoc.GetCount(); ++i) {
    if (i > 0) {
      out += ' ';
    }
    out += DumpNode(*aDoc.GetItem(i));
  }
  out += aDoc.GetIsArray() ? "]" : "}";
  return out;
}

struct ReadCase {
  const char* what;
  std::string input;
  const char* tree;
  const char* text;
};

TEST(JSONRead, CasesGiveTreeAndText) {
  const ReadCase cases[] = {
      {"scalars stay text, even bare numbers", R"({"e":"24hrTicker","s":"BNBBTC","c":0.0025})",
       "{S:e=24hrTicker S:s=BNBBTC N:c=0.0025}", R"({"e":"24hrTicker","s":"BNBBTC","c":0.0025})"},
      {"missing comma, trailing comma, comments", "{\"a\":1 \"b\":2, # note, \"x\":9\n \"c\":3,}",
       "{N:a=1 N:b=2 N:c=3}", R"({"a":1,"b":2,"c":3})"},
      {"blank before [ reads as object and fails", " [1,2]", "{}", "{}"},
      {"escaped quote is kept as written", R"({"v":"x\"y"})", R"({S:v=x\"y})", R"({"v":"x\"y"})"},
      {"escapes are not decoded", R"({"v":"\u00e9\n\/"})", R"({S:v=\u00e9\n\/})", R"({"v":"\u00e9\n\/"})"},
      {"misspelt null leaves nothing", R"({"a":nul})", "{}", "{}"},
      {"misspelt true keeps the members before", R"({"a":1,"b":ture,"c":2})", "{N:a=1}", R"({"a":1})"},
      {"numbers kept as written", R"({"a":-1.5E-3,"b":+7,"c":007,"d":2e+10})",
       "{N:a=-1.5E-3 N:b=+7 N:c=007 N:d=2e+10}", R"({"a":-1.5E-3,"b":+7,"c":007,"d":2e+10})"},
      {"number ending in a point fails", R"({"a":1,"b":2.})", "{N:a=1}", R"({"a":1})"},
      {"number ending in an exponent letter fails", R"({"a":1,"b":3e})", "{N:a=1}", R"({"a":1})"},
      {"sign without digits fails", R"({"a":1,"b":-})", "{N:a=1}", R"({"a":1})"},
      {"literals in any case", R"([1,"x",TRUE,False,NULL,null])",
       "[N:=1 S:=x B:=true B:=false Z:=null Z:=null]", R"([1,"x",true,false,null,null])"},
      {"nested containers", R"({"a":{"b":[1,[2,{}]],"c":[]},"d":"e"})",
       "{O:a={L:b={N:=1 L:={N:=2 O:={}}} L:c={}} S:d=e}", R"({"a":{"b":[1,[2,{}]],"c":[]},"d":"e"})"},
      {"fault inside a nested object keeps its start", R"({"a":{"b":1,"c":?},"d":2})", "{O:a={N:b=1}}",
       R"({"a":{"b":1}})"},
      {"fault inside a nested array keeps its start", R"([[1,2,x],3])", "[L:={N:=1 N:=2}]", "[[1,2]]"},
      {"unterminated string", R"({"a":1,"b":"abc)", "{N:a=1}", R"({"a":1})"},
      {"short \\u escape runs off the end", R"({"a":1,"b":"\u12"})", "{N:a=1}", R"({"a":1})"},
      // A quote that is not part of an escape pair always closes the string, also after an
      // escaped backslash and whatever follows it.
      {"escaped backslash before the closing quote", R"({"a":"x\\" ,"b\\":1,"c":["\\" ]})",
       R"({S:a=x\\ N:b\\=1 L:c={S:=\\}})", R"({"a":"x\\","b\\":1,"c":["\\"]})"},
      {"bare TRUE as a name loses its outer letters", R"({TRUE:1})", "{N:RU=1}", R"({"RU":1})"},
      {"missing colon", R"({"a" 1})", "{}", "{}"},
      {"empty name of an array member is still written", R"({"":[1],"":{}})", "{L:={N:=1} O:={}}",
       R"({"":[1],"":{}})"},
      {"text after the document is ignored", "{\"a\":1} trailing", "{N:a=1}", R"({"a":1})"},
      {"comment at the very end without line feed", "{\"a\":1 # the end", "{N:a=1}", R"({"a":1})"},
      {"empty input", "", "{}", "{}"},
      {"empty array", "[]", "[]", "[]"},
      {"blanks of every kind", "{\t\"a\"\r\n:\f1 }", "{N:a=1}", R"({"a":1})"},
      {"raw bytes inside strings pass through", "{\"a\":\"\xC3\xA9\x01\"}", "{S:a=\xC3\xA9\x01}",
       "{\"a\":\"\xC3\xA9\x01\"}"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    TkyrJSON doc;
    doc.Read(c.input);
    // Written before and after the lookups give every member its node: the same text.
    EXPECT_EQ(doc.GetText(), c.text);
    EXPECT_EQ(Dump(doc), c.tree);
    EXPECT_EQ(doc.GetText(), c.text);
  }
}

// The 24-hour ticker payload as the exchange documents it.
const std::string kTicker =
    R"({"e":"24hrTicker","E":1672515782136,"s":"BNBBTC","p":"0.0015","P":"250.00","w":"0.0018","x":"0.0009",)"
    R"("c":"0.0025","Q":"10","b":"0.0024","B":"10","a":"0.0026","A":"100","o":"0.0010","h":"0.0025","l":"0.0010",)"
    R"("v":"10000","q":"18","O":0,"C":86400000,"F":0,"L":18150,"n":18151})";

TEST(JSONRead, TickerRoundTrip) {
  TkyrJSON doc;
  doc.Read(kTicker);
  EXPECT_EQ(doc.GetText(), kTicker);
  ASSERT_EQ(doc.GetCount(), 23);
  EXPECT_EQ(doc.GetNode("e")->GetValueText(), "24hrTicker");
  EXPECT_EQ(doc.GetNode("s")->GetValueText(), "BNBBTC");
  EXPECT_EQ(doc.GetNode("c")->GetValueText(), "0.0025");
  EXPECT_EQ(doc.GetNode("C")->GetJSONType(), kyr::kyrJSONNumber);
  EXPECT_EQ(doc.GetNode("C")->GetValueText(), "86400000");

  // The same message spread over lines reads to the same document.
  TkyrJSON spread;
  spread.Read("{\"e\":\"24hrTicker\",\n \"E\":1672515782136 ,\r\n" + kTicker.substr(kTicker.find("\"s\"")));
  EXPECT_EQ(spread.GetText(), kTicker);
}

// A container node's value text is its own JSON, lists nested in lists and objects included: callers
// pass a part of an answer on by it.
TEST(JSONRead, ContainerValueTextIsItsJSON) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"r":[[1,2],[3]]})", "[[1,2],[3]]"},
      {R"({"r":[{"a":[[]]},[{"b":"x\"y"}],[]]})", R"([{"a":[[]]},[{"b":"x\"y"}],[]])"},
      {R"({"r":{"l":[[true,null],[-1.5e3]]}})", R"({"l":[[true,null],[-1.5e3]]})"},
      {R"({"r":[]})", "[]"},
      {R"({"r":{}})", "{}"},
  };
  for (const auto& [text, value] : cases) {
    TkyrJSON doc;
    doc.Read(text);
    ASSERT_NE(doc.GetNode("r"), nullptr) << text;
    EXPECT_EQ(doc.GetNode("r")->GetValueText(), value) << text;
    EXPECT_EQ(doc.GetText(), text);
  }
}

TEST(JSONRead, ReReadReplacesAndReleases) {
  TkyrJSON doc;
  std::string big = "[";
  for (int i = 0; i < 5000; ++i) {
    big += R"({"k":"value number )" + std::to_string(i) + R"("},)";
  }
  big += "]";
  doc.Read(big);
  EXPECT_EQ(doc.GetCount(), 5000);
  EXPECT_TRUE(doc.GetIsArray());
  doc.Read(R"({"a":1})");
  EXPECT_FALSE(doc.GetIsArray());
  EXPECT_EQ(doc.GetText(), R"({"a":1})");

  // Text that lives in the document itself survives the re-read.
  doc.Read(R"({"[1,\"x\"]":0})");
  doc.Read(doc.GetItem(0)->GetName());
  EXPECT_EQ(Dump(doc), R"([N:=1])");
}

// Scalars read from text get their nodes only when looked up; nothing of that may show.
TEST(JSONRead, MembersGetTheirNodesOnFirstLookup) {
  const std::string text =
      R"({"a":"1","b":TRUE,"a":Null,"n":-0.5e+3,"o":{"x":"y","l":[1,"two",FALSE]},TRUE:"bare","z":""})";
  const std::string written =
      R"({"a":"1","b":true,"a":null,"n":-0.5e+3,"o":{"x":"y","l":[1,"two",false]},"RU":"bare","z":""})";
  TkyrJSON doc;
  doc.Read(text);
  EXPECT_EQ(doc.GetText(), written);

  // Lookups by name or index give one node per member, and the first of two equal names.
  TkyrObjectJSON* second = doc.GetItem(2);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->GetJSONType(), kyr::kyrJSONNull);
  EXPECT_EQ(second->GetValueText(), "null");
  EXPECT_EQ(doc.GetNode("a"), doc.GetItem(0));
  EXPECT_EQ(doc.GetNode("a")->GetValueText(), "1");
  EXPECT_EQ(doc.GetItem(2), second);
  EXPECT_EQ(doc.GetNode("b")->GetValueText(), "true");
  EXPECT_EQ(doc.GetNode("RU")->GetValueText(), "bare");
  EXPECT_EQ(doc.GetNode("z")->GetJSONType(), kyr::kyrJSONString);
  EXPECT_EQ(doc.GetNode("z")->GetValueText(), "");
  EXPECT_EQ(doc.GetNode("o")->GetNode("l")->GetItem(2)->GetValueText(), "false");
  EXPECT_EQ(doc.GetNode("o")->GetNode("l")->GetItem(1)->GetName(), "");
  EXPECT_EQ(Dump(doc),
            "{S:a=1 B:b=true Z:a=null N:n=-0.5e+3 O:o={S:x=y L:l={N:=1 S:=two B:=false}} S:RU=bare "
            "S:z=}");
  EXPECT_EQ(doc.GetText(), written);

  // Edits of members that were looked up, replaced or never touched, in order.
  TkyrJSON fresh;
  fresh.Read(text);
  fresh.GetNode("n")->SetValue(std::int32_t{7});
  fresh.GetNode("o")->GetNode("x")->SetName("w");
  TkyrJSON other;
  other.Read(R"({"q":"r"})");
  fresh.SetItem(0, *other.GetItem(0));
  fresh.SetNode("z", *other.GetNode("q"));
  fresh.AddPair("b", "yes");  // keeps its type: written bare, as a boolean
  EXPECT_EQ(fresh.GetText(),
            R"({"q":"r","b":yes,"a":null,"n":7,"o":{"w":"y","l":[1,"two",false]},"RU":"bare","q":"r"})");

  // A copy keeps its own text: the source may be read again or go away.
  TkyrJSON copy;
  copy.AddObject("c", "{}")->SetJSONObject(doc.GetNode("o")->GetJSONObject());
  doc.Read(R"({"gone":1})");
  EXPECT_EQ(copy.GetText(), R"({"c":{"x":"y","l":[1,"two",false]}})");
  EXPECT_EQ(copy.GetNode("c")->GetNode("l")->GetItem(1)->GetValueText(), "two");
}

TEST(JSONRead, NestingDepthIsBounded) {
  auto depth = [](const TkyrJSON& aDoc) {
    int levels = 1;
    const TkyrJSON* d = &aDoc;
    while (d->GetCount() > 0 && d->GetItem(0)->GetJSONObjectIfAny() != nullptr) {
      d = d->GetItem(0)->GetJSONObjectIfAny();
      ++levels;
    }
    return levels;
  };
  const int limit = TkyrJSON::kMaxDepth;

  TkyrJSON doc;
  const std::string atLimit = std::string(limit, '[') + std::string(limit, ']');
  doc.Read(atLimit);
  EXPECT_EQ(doc.GetText(), atLimit);

  // One level more is a fault at the innermost level: the outer levels stay.
  doc.Read(std::string(limit + 1, '[') + std::string(limit + 1, ']') + ",[1]");
  EXPECT_EQ(depth(doc), limit);
  EXPECT_EQ(doc.GetText(), atLimit);

  // Hostile depth neither overflows the stack nor loses the outer nodes.
  doc.Read(std::string(100000, '['));
  EXPECT_EQ(depth(doc), limit);
  std::string objects;
  for (int i = 0; i < 100000; ++i) {
    objects += R"({"a":)";
  }
  doc.Read(objects);
  EXPECT_EQ(depth(doc), limit);
  EXPECT_EQ(doc.GetItem(0)->GetName(), "a");
}

}  // namespace
