// Free-form JSON from the reader's tree: members in their first order, a repeated key keeping
// its first position and the later value, at any width.
#include <gtest/gtest.h>

#include <string>

#include "orvix-dev/rest_model/json_reader.h"

namespace orvix_dev::rest_model {
namespace {

std::string free_form(const std::string& text) {
  auto node = read_json(text);
  EXPECT_TRUE(node.has_value()) << text;
  return node ? node->to_json().dump() : std::string();
}

TEST(JsonToJson, RepeatedKeysKeepTheirFirstPositionAndTakeTheLaterValue) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {R"({})", R"({})"},
      {R"({"b":1,"a":2})", R"({"b":1,"a":2})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"a":1,"a":"x","a":[true]})", R"({"a":[true]})"},
      {R"({"x":{"k":1,"z":0,"k":{"q":1,"q":null}},"y":[{"r":1,"r":2}],"x2":1})",
       R"({"x":{"k":{"q":null},"z":0},"y":[{"r":2}],"x2":1})"},
      {R"({"":1,"a":2,"":3})", R"({"":3,"a":2})"},
  };
  for (const auto& c : cases) EXPECT_EQ(free_form(c.text), c.want) << c.text;
}

// A wide object (every tenth key given again at the end) comes out as before, member for member.
TEST(JsonToJson, WideObjectWithRepeatedKeys) {
  constexpr int kKeys = 20000;
  std::string text = "{";
  std::string want = "{";
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = "\"k" + std::to_string(i) + "\":";
    text += key + std::to_string(i) + ",";
    want += key + (i % 10 == 0 ? "\"again" + std::to_string(i) + "\"" : std::to_string(i)) + ",";
  }
  for (int i = 0; i < kKeys; i += 10) text += "\"k" + std::to_string(i) + "\":\"again" + std::to_string(i) + "\",";
  text.back() = '}';
  want.back() = '}';
  EXPECT_EQ(free_form(text), want);
}

}  // namespace
}  // namespace orvix_dev::rest_model
