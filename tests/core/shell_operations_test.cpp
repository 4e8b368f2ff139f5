/*
 * Tests the path an operation call takes. ArgumentReader decodes one named argument from a JSON
 * object, or from a raw bytes payload, into a typed value or a formatted error. ResourceTable
 * holds shared resources under numeric ids. ShellOperations sends "module|operation" names to the
 * installed ShellModule objects. A handler receives an OperationCall that carries the arguments
 * and the resource table, and its OperationResult becomes a reply with ok, a JSON value or bytes.
 * new_document clears the table and notifies each module, so resources made for one page do not
 * reach the next.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/operations/call_arguments.hpp"
#include "lib/operations/resources_module.hpp"
#include "lib/operations/shell_operations.hpp"
#include "support/recorders.hpp"

namespace parlevo {
namespace {

using nlohmann::json;

// Turns any decoder result into one JSON value: an error object on failure, null for an empty
// optional (found through the requires check for has_value), otherwise the value itself.
json outcome(const auto& decoded) {
  if (!decoded)
    return json{{"error", decoded.error()}};
  if constexpr (requires { decoded->has_value(); })
    return *decoded ? json(**decoded) : json(nullptr);
  else
    return json(*decoded);
}

// Every decode error starts with this, naming the argument x and the command.
constexpr auto prefix = "invalid args `x` for command `test|op`: ";

std::string error(std::string reason) {
  return prefix + reason;
}

TEST(OperationArguments, EachKindIsDecodedOrRefusedWithTheDecodersDescription) {
  // Picks the reader method by kind name; any kind not listed, such as "bytes", falls through to
  // byte_sequence.
  const auto decode = [](const char* kind, const json& arguments) -> json {
    const CallArguments call = arguments;
    const ArgumentReader reader(call, "test|op");
    const std::string_view k = kind;
    if (k == "string")
      return outcome(reader.string("x"));
    if (k == "boolean")
      return outcome(reader.boolean("x"));
    if (k == "number")
      return outcome(reader.number("x"));
    if (k == "u32")
      return outcome(reader.integer<std::uint32_t>("x"));
    if (k == "i32")
      return outcome(reader.integer<std::int32_t>("x"));
    if (k == "optional string")
      return outcome(reader.optional_string("x"));
    if (k == "optional u32")
      return outcome(reader.optional_integer<std::uint32_t>("x"));
    if (k == "strings")
      return outcome(reader.strings("x"));
    return outcome(reader.byte_sequence("x"));
  };
  // Also the reply when the arguments are not an object ([1]) or the key differs in case ("X").
  const std::string missing = "command test|op missing required key x";
  // Types are strict: no string or integer counts as a boolean, and integer kinds refuse floats,
  // even 2.0. Limits are exact at u32 4294967295 and i32 -2147483648, and a literal past 64 bits
  // is reported as floating point. Extra keys are ignored, an optional accepts absent or null, and
  // each byte must be in 0..255.
  const struct {
    const char* kind;
    const char* arguments;
    json expected;
  } cases[] = {
      {"string", R"({"x": "é/ü"})", "é/ü"},
      {"string", R"({"x": ""})", ""},
      {"string", R"({"x": 5})", {{"error", error("invalid type: integer `5`, expected a string")}}},
      {"string", R"({"x": null})", {{"error", error("invalid type: null, expected a string")}}},
      {"string", R"({})", {{"error", error(missing)}}},
      {"string", R"([1])", {{"error", error(missing)}}},
      {"string", R"({"X": "a"})", {{"error", error(missing)}}},
      {"boolean", R"({"x": true, "y": 1})", true},
      {"boolean",
       R"({"x": "true"})",
       {{"error", error(R"(invalid type: string "true", expected a boolean)")}}},
      {"boolean",
       R"({"x": 0})",
       {{"error", error("invalid type: integer `0`, expected a boolean")}}},
      {"number", R"({"x": -2.5})", -2.5},
      {"number", R"({"x": 3})", 3.0},
      {"number", R"({"x": [3]})", {{"error", error("invalid type: sequence, expected f64")}}},
      {"u32", R"({"x": 4294967295})", 4294967295u},
      {"u32",
       R"({"x": 4294967296})",
       {{"error", error("invalid value: integer `4294967296`, expected u32")}}},
      {"u32", R"({"x": -1})", {{"error", error("invalid value: integer `-1`, expected u32")}}},
      {"u32",
       R"({"x": 1e300})",
       {{"error", error("invalid type: floating point `1e+300`, expected u32")}}},
      {"u32",
       R"({"x": 2.0})",
       {{"error", error("invalid type: floating point `2.0`, expected u32")}}},
      {"u32",
       R"({"x": 18446744073709551616})",
       {{"error", error("invalid type: floating point `1.8446744073709552e+19`, expected u32")}}},
      {"i32", R"({"x": -2147483648})", -2147483648},
      {"i32",
       R"({"x": -2147483649})",
       {{"error", error("invalid value: integer `-2147483649`, expected i32")}}},
      {"optional string", R"({})", nullptr},
      {"optional string", R"({"x": null})", nullptr},
      {"optional string", R"({"x": "a"})", "a"},
      {"optional string",
       R"({"x": {}})",
       {{"error", error("invalid type: map, expected a string")}}},
      {"optional u32", R"({"x": 7})", 7},
      {"optional u32",
       R"({"x": false})",
       {{"error", error("invalid type: boolean `false`, expected u32")}}},
      {"strings", R"({"x": ["a", "", "ü"]})", {"a", "", "ü"}},
      {"strings", R"({"x": []})", json::array()},
      {"strings",
       R"({"x": ["a", 1]})",
       {{"error", error("invalid type: integer `1`, expected a string in the sequence")}}},
      {"strings",
       R"({"x": "a"})",
       {{"error", error(R"(invalid type: string "a", expected a sequence of strings)")}}},
      {"bytes", R"({"x": [0, 255, 7]})", {0, 255, 7}},
      {"bytes", R"({"x": [256]})", {{"error", error("invalid value: integer `256`, expected u8")}}},
      {"bytes",
       R"({"x": [1, -1]})",
       {{"error", error("invalid value: integer `-1`, expected u8")}}},
      {"bytes",
       R"({"x": [1.5]})",
       {{"error", error("invalid type: floating point `1.5`, expected u8")}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode(c.kind, json::parse(c.arguments)), c.expected) << c.kind << " " << c.arguments;
}

// With a raw bytes payload, bytes() returns them and json() is an empty object, and every named
// lookup, even an optional one, fails with the bytes-payload message instead of reading as absent.
TEST(OperationArguments, RawBytesCarryNoMembers) {
  const CallArguments call = Bytes{1, 2, 3};
  const ArgumentReader reader(call, "test|op");
  ASSERT_NE(reader.bytes(), nullptr);
  EXPECT_EQ(*reader.bytes(), (Bytes{1, 2, 3}));
  EXPECT_EQ(reader.json(), json::object());
  const auto expected =
      error("command test|op expected a value for key x but the IPC call used a bytes payload");
  EXPECT_EQ(outcome(reader.optional_string("x")), json({{"error", expected}}));
  EXPECT_EQ(outcome(reader.integer<std::uint32_t>("x")), json({{"error", expected}}));
}

// Counts itself in a shared counter, up when built and down when destroyed, so alive shows how
// many Counted objects exist.
struct Counted final : Resource {
  static constexpr std::string_view kind_name = "counted";
  explicit Counted(int& alive) : alive(alive) { ++alive; }
  ~Counted() override { --alive; }
  std::string_view kind() const override { return kind_name; }
  // A reference, so the counter must outlive every Counted made with it.
  int& alive;
};

// A second kind, used to trigger the kind-mismatch error.
struct Other final : Resource {
  static constexpr std::string_view kind_name = "other";
  std::string_view kind() const override { return kind_name; }
};

// Traced: one Counted makes alive 1. get with the wrong kind names both kinds. close destroys the
// object, so alive drops to 0 and the table held the only reference. Afterwards the closed id, 0
// and the largest id are all refused with the same message.
TEST(ResourceTable, IdsAreNeverReusedAndClosedOrUnknownIdsAreRefused) {
  int alive = 0;
  ResourceTable table;
  const auto first = table.add(std::make_shared<Counted>(alive));
  const auto second = table.add(std::make_shared<Other>());
  EXPECT_NE(first, second);
  EXPECT_EQ(alive, 1);
  ASSERT_TRUE(table.get<Counted>(first, "m|op"));

  EXPECT_EQ(table.get<Counted>(second, "m|op").error(),
            fmt::format("m|op: resource {} is of kind `other`, expected `counted`", second));
  EXPECT_TRUE(table.close(first, "resources|close"));
  EXPECT_EQ(alive, 0);
  const auto gone =
      fmt::format("m|op: no resource with id {}: it was never made, or it was closed", first);
  EXPECT_EQ(table.get<Counted>(first, "m|op").error(), gone);
  EXPECT_EQ(table.close(first, "m|op").error(), gone);
  EXPECT_FALSE(table.get<Counted>(0, "m|op"));
  EXPECT_FALSE(table.get<Counted>(~ResourceId{}, "m|op"));

  // A new document releases everything; ids go on counting, so no old id names a new resource.
  const auto third = table.add(std::make_shared<Counted>(alive));
  table.clear();
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(table.size(), 0u);
  const auto fourth = table.add(std::make_shared<Counted>(alive));
  // Ids keep counting across clear, so the id after a clear is larger than any id handed out
  // before it.
  EXPECT_GT(fourth, third);
  EXPECT_FALSE(table.get<Counted>(third, "m|op"));
}

// close drops only the table's reference; a pointer taken from get keeps the resource alive until
// it is reset.
TEST(ResourceTable, AResourceHeldElsewhereOutlivesItsId) {
  int alive = 0;
  ResourceTable table;
  const auto id = table.add(std::make_shared<Counted>(alive));
  auto held = table.get<Counted>(id, "m|op").value();  // as a menu holds its items
  EXPECT_TRUE(table.close(id, "resources|close"));
  EXPECT_EQ(alive, 1);
  held.reset();
  EXPECT_EQ(alive, 0);
}

// A module with a resource maker, a bytes result and a per-page memory.
class SampleModule final : public ShellModule {
 public:
  // The constructor's name is the module half of each operation name, giving sample|make,
  // sample|peek and sample|documents.
  explicit SampleModule(int& alive) : ShellModule("sample") {
    // The handler holds alive by reference, so the counter must outlive the module.
    add("make", [&alive](const OperationCall& call) -> OperationResult {
      return call.resources.add(std::make_shared<Counted>(alive));
    });
    add("peek", [](const OperationCall& call) -> OperationResult {
      // Reads the id under "rid" and looks it up; a failed lookup or a bad argument is passed back
      // as a Failure.
      auto counted = call.resource<Counted>("rid");
      if (!counted)
        return Failure{counted.error()};
      return Bytes{1, 2, 3};
    });
    // Reports documents_, which new_document raises by one for each new page.
    add("documents", [this](const OperationCall&) -> OperationResult { return documents_; });
  }
  void new_document() override { ++documents_; }

 private:
  int documents_ = 0;
};

TEST(ShellOperations, DispatchesToTheModuleAndReleasesThePagesResources) {
  int alive = 0;
  ShellOperations operations{AppHandle(std::make_shared<testing::RecordingEventSink>())};
  operations.install(std::make_shared<SampleModule>(alive));
  operations.install(std::make_shared<ResourcesModule>());
  // Names from every installed module come back in one list in the order shown.
  EXPECT_EQ(operations.operation_names(),
            (std::vector<std::string>{"resources|close", "sample|documents", "sample|make",
                                      "sample|peek"}));

  const auto made = operations.call("sample|make", json::object());
  ASSERT_TRUE(made.ok);
  const auto id = made.value.get<ResourceId>();
  const auto peeked = operations.call("sample|peek", json{{"rid", id}});
  EXPECT_TRUE(peeked.ok);
  EXPECT_EQ(peeked.bytes, (Bytes{1, 2, 3}));

  const auto not_served = [](std::string_view name) {
    return fmt::format("Command {} is not available in this version", name);
  };
  // An unknown operation, an unknown module, a missing separator and an empty half all get the
  // same not-available reply.
  for (const char* name : {"sample|unknown", "nothing|make", "sample", "sample|", "|make"}) {
    const auto reply = operations.call(name, json::object());
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, json(not_served(name)));
  }
  // An argument error becomes the reply's value; rid is decoded as u64, so the string "1" is
  // refused.
  EXPECT_EQ(operations.call("sample|peek", json{{"rid", "1"}}).value,
            json(R"(invalid args `rid` for command `sample|peek`: invalid type: string "1", )"
                 "expected u64"));

  // new_document released the resource (alive 0) and told the module (documents is 1), so the old
  // id is now refused.
  operations.new_document();
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(operations.call("sample|documents", json::object()).value, json(1));
  EXPECT_EQ(operations.call("sample|peek", json{{"rid", id}}).value,
            json(ResourceTable::no_such_resource(id, "sample|peek")));

  // A resource can also be closed by id through resources|close; a second close of the same id is
  // refused.
  const auto second = operations.call("sample|make", json::object()).value.get<ResourceId>();
  EXPECT_TRUE(operations.call("resources|close", json{{"rid", second}}).ok);
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(operations.call("resources|close", json{{"rid", second}}).value,
            json(ResourceTable::no_such_resource(second, "resources|close")));
  // -1 fails the u64 decoding, and a bytes payload fails because close needs the named key rid.
  EXPECT_EQ(operations.call("resources|close", json{{"rid", -1}}).value,
            json("invalid args `rid` for command `resources|close`: invalid value: integer `-1`, "
                 "expected u64"));
  EXPECT_EQ(operations.call("resources|close", Bytes{}).value,
            json("invalid args `rid` for command `resources|close`: command resources|close "
                 "expected a value for key rid but the IPC call used a bytes payload"));

  // remove takes out every operation of the named module, so its names get the not-available
  // reply.
  operations.remove("sample");
  EXPECT_EQ(operations.call("sample|make", json::object()).value, json(not_served("sample|make")));
}

}  // namespace
}  // namespace parlevo
