#pragma once
// A call's arguments and their decoding. The page sends one JSON object whose members, in lower
// camel case, are the arguments, or raw bytes (a typed array or ArrayBuffer on the page). Every
// decoding failure is one text in the bridge's form:
//   invalid args `<member>` for command `<command>`: <reason>

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/expected.hpp"

namespace parlevo {

using Bytes = std::vector<std::uint8_t>;
using CallArguments = std::variant<nlohmann::json, Bytes>;

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// How the decoder describes a value in its reasons: null, boolean `true`, string "42",
// floating point `4.5`, integer `7`, sequence, map.
std::string json_kind(const nlohmann::json& value);

// The name that the decoder's reasons give an integer type: i64, u32, ...
template <std::integral T>
constexpr std::string_view integer_type_name() {
  if constexpr (std::same_as<T, std::int64_t>)
    return "i64";
  else if constexpr (std::same_as<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::same_as<T, std::int32_t>)
    return "i32";
  else if constexpr (std::same_as<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::same_as<T, std::uint8_t>)
    return "u8";
  else
    static_assert(sizeof(T) == 0, "no decoder name for this integer type");
}

// Reads the members of one call's arguments. Required members must be present and not null;
// optional ones may be absent or null. Members that no operation names are ignored.
class ArgumentReader {
 public:
  ArgumentReader(const CallArguments& arguments, std::string_view command)
      : arguments_(arguments), command_(command) {}

  std::string_view command() const { return command_; }

  // The raw bytes when the call carries bytes instead of an object.
  const Bytes* bytes() const { return std::get_if<Bytes>(&arguments_); }
  // The arguments as JSON; an empty object for a bytes payload.
  const nlohmann::json& json() const;

  // The member as it is (null included), or why it cannot be had.
  Expected<const nlohmann::json*> member(std::string_view key) const;
  // The member, or null when it is absent or null. Fails only for a bytes payload.
  Expected<const nlohmann::json*> optional_member(std::string_view key) const;

  Expected<std::string> string(std::string_view key) const;
  Expected<bool> boolean(std::string_view key) const;
  Expected<double> number(std::string_view key) const;
  template <std::integral T>
  Expected<T> integer(std::string_view key) const;

  Expected<std::optional<std::string>> optional_string(std::string_view key) const;
  Expected<std::optional<bool>> optional_boolean(std::string_view key) const;
  Expected<std::optional<double>> optional_number(std::string_view key) const;
  template <std::integral T>
  Expected<std::optional<T>> optional_integer(std::string_view key) const;

  // A sequence of texts, such as the parts of a path.
  Expected<std::vector<std::string>> strings(std::string_view key) const;
  // Bytes given as a sequence of integers 0 to 255.
  Expected<Bytes> byte_sequence(std::string_view key) const;

  // A failure of the member `key` with the given reason, in the bridge's form.
  Failure invalid(std::string_view key, std::string_view reason) const;

 private:
  // Decodes a present, non-null value.
  Expected<std::string> as_string(std::string_view key, const nlohmann::json& value) const;
  Expected<bool> as_boolean(std::string_view key, const nlohmann::json& value) const;
  Expected<double> as_number(std::string_view key, const nlohmann::json& value) const;
  template <std::integral T>
  Expected<T> as_integer(std::string_view key, const nlohmann::json& value) const;
  Failure mismatch(std::string_view key, const nlohmann::json& value,
                   std::string_view expected) const;

  const CallArguments& arguments_;
  std::string_view command_;
};

template <std::integral T>
Expected<T> ArgumentReader::as_integer(std::string_view key, const nlohmann::json& value) const {
  const auto expected = std::string("expected ") + std::string(integer_type_name<T>());
  const auto out_of_range = [&](const auto number) {
    return invalid(key, "invalid value: integer `" + std::to_string(number) + "`, " + expected);
  };
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return out_of_range(number);
    return static_cast<T>(number);
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (std::cmp_less(number, std::numeric_limits<T>::min()) ||
        std::cmp_greater(number, std::numeric_limits<T>::max()))
      return out_of_range(number);
    return static_cast<T>(number);
  }
  return mismatch(key, value, expected);
}

template <std::integral T>
Expected<T> ArgumentReader::integer(std::string_view key) const {
  auto found = member(key);
  if (!found)
    return Failure{found.error()};
  return as_integer<T>(key, **found);
}

template <std::integral T>
Expected<std::optional<T>> ArgumentReader::optional_integer(std::string_view key) const {
  auto found = optional_member(key);
  if (!found)
    return Failure{found.error()};
  if (!*found)
    return std::optional<T>();
  auto number = as_integer<T>(key, **found);
  if (!number)
    return Failure{number.error()};
  return std::optional<T>(*number);
}

}  // namespace parlevo
