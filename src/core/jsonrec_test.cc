#include "core/jsonrec.h"

#include <gtest/gtest.h>

#include "core/testing/assert_ok.h"

namespace tarnwick::core::jsonrec {
namespace {

struct Inner {
  int16_t Small = 0;
  uint32_t Count = 0;
  std::string Text;
};
constexpr auto JsonFields(const Inner*) {
  using R = Inner;
  return std::tuple{Field{"Small", &R::Small}, Field{"Count", &R::Count, kOmitEmpty},
                    Field{"Text", &R::Text, kOmitEmpty}};
}

struct Outer {
  std::string Name;
  bool On = false;
  int64_t Big = 0;
  double Ratio = 0;
  Inner In;
  std::vector<Inner> Items;
  std::optional<std::vector<std::string>> Maybe;
  std::map<std::string, int> Counts;
  boost::json::value Raw;
  std::string name;  // differs from Name only in case
};
constexpr auto JsonFields(const Outer*) {
  using R = Outer;
  return std::tuple{Field{"Name", &R::Name},      Field{"On", &R::On},
                    Field{"Big", &R::Big},        Field{"Ratio", &R::Ratio, kOmitEmpty},
                    Field{"In", &R::In},          Field{"Items", &R::Items},
                    Field{"Maybe", &R::Maybe},    Field{"Counts", &R::Counts, kOmitEmpty},
                    Field{"Raw", &R::Raw, kOmitEmpty}, Field{"name", &R::name, kOmitEmpty}};
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\x01\x1f", R"("\n\r\t\u0001\u001f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"ok\xff\xc3", R"("ok\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"中文\xef\xbf\xbd", "\"中文\xef\xbf\xbd\""},  // valid text, a real U+FFFD, stays raw
      {"\x7f/", "\"\x7f/\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, Write(c.in)) << c.in;
}

TEST(JsonWrite, Numbers) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {{0, "0"},         {1.5, "1.5"},       {0.1, "0.1"},
                        {1e20, "100000000000000000000"},      {1e21, "1e+21"},
                        {1e-6, "0.000001"}, {1e-7, "1e-7"},   {-2.5e-300, "-2.5e-300"},
                        {123456789.125, "123456789.125"}};
  for (const auto& c : cases) EXPECT_EQ(c.want, Write(c.in)) << c.in;
  EXPECT_EQ("-9223372036854775808", Write(std::numeric_limits<int64_t>::min()));
  EXPECT_EQ("18446744073709551615", Write(std::numeric_limits<uint64_t>::max()));
}

TEST(JsonWrite, RecordOrderNullListsAndOmittedMembers) {
  Outer o;
  EXPECT_EQ(R"({"Name":"","On":false,"Big":0,"In":{"Small":0},"Items":[],"Maybe":null})",
            Write(o));
  o.Maybe.emplace();
  o.Counts = {{"b", 2}, {"B", 1}, {"a", 3}};
  o.Raw = boost::json::parse(R"({"z":1,"a":[true]})");
  o.Ratio = 0.25;
  EXPECT_EQ(
      R"({"Name":"","On":false,"Big":0,"Ratio":0.25,"In":{"Small":0},"Items":[],"Maybe":[],)"
      R"("Counts":{"B":1,"a":3,"b":2},"Raw":{"z":1,"a":[true]}})",
      Write(o));
}

TEST(JsonWrite, SortedKeys) {
  auto v = boost::json::parse(R"({"ret":0,"msg":"","data":[{"z":1,"a":2}]})");
  EXPECT_EQ(R"({"data":[{"a":2,"z":1}],"msg":"","ret":0})", SerializeSorted(v));
}

TEST(JsonWrite, FileLayout) {
  Outer o;
  o.Items = {Inner{1, 2, "x"}, Inner{}};
  o.Counts = {{"k", 1}};
  EXPECT_EQ(
      "{\n"
      "\t\"Name\": \"\",\n"
      "\t\"On\": false,\n"
      "\t\"Big\": 0,\n"
      "\t\"In\": {\n"
      "\t\t\"Small\": 0\n"
      "\t},\n"
      "\t\"Items\": [\n"
      "\t\t{\n"
      "\t\t\t\"Small\": 1,\n"
      "\t\t\t\"Count\": 2,\n"
      "\t\t\t\"Text\": \"x\"\n"
      "\t\t},\n"
      "\t\t{\n"
      "\t\t\t\"Small\": 0\n"
      "\t\t}\n"
      "\t],\n"
      "\t\"Maybe\": null,\n"
      "\t\"Counts\": {\n"
      "\t\t\"k\": 1\n"
      "\t}\n"
      "}",
      Write(o, Layout::kFile));
  EXPECT_EQ("{}", Serialize(boost::json::object(), Layout::kFile));
  EXPECT_EQ("[]", Serialize(boost::json::array(), Layout::kFile));
}

TEST(JsonRead, RoundTripNestedRecord) {
  Outer o;
  o.Name = "a&b<\xe2\x80\xa8>";
  o.On = true;
  o.Big = -7;
  o.Ratio = 0.1;
  o.In = {-3, 9, "t"};
  o.Items = {Inner{1, 2, "x"}};
  o.Maybe = std::vector<std::string>{"p", "q"};
  o.Counts = {{"k", 4}};
  o.Raw = boost::json::parse(R"([1,"two",null])");
  Outer back;
  ASSERT_OK(Read(Write(o, Layout::kFile), back));
  EXPECT_EQ(Write(o), Write(back));
  EXPECT_EQ(o.Name, back.Name);
}

TEST(JsonRead, KeysMatchExactlyOrWithoutCase) {
  Outer o;
  ASSERT_OK(Read(R"({"NAME":"upper","big":5,"in":{"SMALL":2},"extra":{"deep":[1]}})", o));
  EXPECT_EQ("upper", o.Name);  // first member that matches without case
  EXPECT_EQ("", o.name);
  EXPECT_EQ(5, o.Big);
  EXPECT_EQ(2, o.In.Small);

  Outer exact;
  ASSERT_OK(Read(R"({"name":"lower","Name":"upper"})", exact));
  EXPECT_EQ("upper", exact.Name);
  EXPECT_EQ("lower", exact.name);
}

TEST(JsonRead, NullAndEmptyLists) {
  Outer o;
  ASSERT_OK(Read(R"({"Maybe":[],"Items":null,"In":null,"Big":null})", o));
  ASSERT_TRUE(o.Maybe.has_value());
  EXPECT_TRUE(o.Maybe->empty());
  EXPECT_EQ(0, o.Big);
  Outer n;
  ASSERT_OK(Read(R"({"Maybe":null})", n));
  EXPECT_FALSE(n.Maybe.has_value());
  EXPECT_EQ(R"({"Name":"","On":false,"Big":0,"In":{"Small":0},"Items":[],"Maybe":[]})",
            Write(o));
}

TEST(JsonRead, TopLevelListAndMap) {
  std::vector<Inner> list;
  ASSERT_OK(Read(R"([{"Small":1},{"Text":"b"}])", list));
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ("b", list[1].Text);
  std::map<std::string, std::vector<int>> m;
  ASSERT_OK(Read(R"({"x":[1,2],"a":[]})", m));
  EXPECT_EQ((std::vector<int>{1, 2}), m["x"]);
  EXPECT_EQ(R"({"a":[],"x":[1,2]})", Write(m));
}

TEST(JsonRead, RefusesWrongTypesAndWidths) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"In":{"Small":70000}})",
       "json: cannot unmarshal number 70000 into field In.Small of type int16"},
      {R"({"In":{"Count":-1}})", "json: cannot unmarshal number -1 into field In.Count of type uint32"},
      {R"({"Big":1.5})", "json: cannot unmarshal number 1.5 into field Big of type int64"},
      {R"({"Big":18446744073709551615})",
       "json: cannot unmarshal number 18446744073709551615 into field Big of type int64"},
      {R"({"Name":5})", "json: cannot unmarshal number 5 into field Name of type string"},
      {R"({"On":"true"})", "json: cannot unmarshal string into field On of type bool"},
      {R"({"Ratio":"1"})", "json: cannot unmarshal string into field Ratio of type float64"},
      {R"({"Items":{}})", "json: cannot unmarshal object into field Items of type []object"},
      {R"({"Items":[{"Text":[]}]})", "json: cannot unmarshal array into field Items.Text of type string"},
      {R"({"Counts":{"k":"v"}})", "json: cannot unmarshal string into field Counts.k of type int32"},
      {R"([1])", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    Outer o;
    auto st = Read(c.text, o);
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_EQ(c.error, st.error().Message()) << c.text;
  }
}

TEST(JsonRead, RefusesBrokenText) {
  for (const char* text : {"", "{", R"({"a":1,})", R"({"a":1} x)", "{'a':1}", "[1]]"}) {
    Outer o;
    auto st = Read(text, o);
    ASSERT_FALSE(st.ok()) << text;
    EXPECT_EQ(0u, st.error().Message().rfind("json: ", 0)) << st.error().Message();
  }
}

}  // namespace
}  // namespace tarnwick::core::jsonrec
