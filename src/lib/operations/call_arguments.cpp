/*
 * Turns a call's arguments, a JSON value or a bytes payload, into typed values and words every
 * failure in the bridge's form. Each getter finds its value through member or optional_member and
 * then checks its JSON type with an as_ decoder. The mismatch and invalid functions wrap each
 * reason with the member's and the command's names. The unnamed helpers required and optional
 * share the lookup-then-decode step, so each public getter is one line.
 */
#include "lib/operations/call_arguments.hpp"

#include <fmt/format.h>

namespace parlevo {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string json_kind(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.dump());
    case nlohmann::json::value_t::string:
      // Strings are dumped with their quotes, so the text 42 reads as string "42"; invalid UTF-8
      // is replaced instead of making dump throw.
      return fmt::format("string {}",
                         value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    // Signed and unsigned integers are worded alike, however the parser stored the number.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

const nlohmann::json& ArgumentReader::json() const {
  // A bytes payload has no JSON, so callers get one shared empty object that lives as long as the
  // program.
  static const nlohmann::json no_arguments = nlohmann::json::object();
  const auto* object = std::get_if<nlohmann::json>(&arguments_);
  return object ? *object : no_arguments;
}

Failure ArgumentReader::invalid(std::string_view key, std::string_view reason) const {
  return fail(invalid_args(key, command_, reason));
}

Failure ArgumentReader::mismatch(std::string_view key, const nlohmann::json& value,
                                 std::string_view expected) const {
  return invalid(key, fmt::format("invalid type: {}, {}", json_kind(value), expected));
}

// A null member is handed back as itself, so a required getter then fails it as "invalid type:
// null, ..."; only an absent key, or arguments that are not an object, fail here as missing.
Expected<const nlohmann::json*> ArgumentReader::member(std::string_view key) const {
  auto found = optional_member(key);
  if (found && !*found) {
    const auto* object = std::get_if<nlohmann::json>(&arguments_);
    const bool present = object && object->is_object() && object->contains(key);
    if (present)
      return &(*object)[std::string(key)];
    return invalid(key, fmt::format("command {} missing required key {}", command_, key));
  }
  return found;
}

Expected<const nlohmann::json*> ArgumentReader::optional_member(std::string_view key) const {
  // A bytes payload has no members, so every keyed read fails, optional ones included.
  if (bytes())
    return invalid(key, fmt::format("command {} expected a value for key {} but the IPC call "
                                    "used a bytes payload",
                                    command_, key));
  const auto& object = std::get<nlohmann::json>(arguments_);
  // JSON arguments that are not an object read as though every member were absent.
  if (!object.is_object())
    return static_cast<const nlohmann::json*>(nullptr);
  const auto found = object.find(key);
  // Optional readers treat absent and null as one case: both give a null pointer.
  if (found == object.end() || found->is_null())
    return static_cast<const nlohmann::json*>(nullptr);
  return &*found;
}

Expected<std::string> ArgumentReader::as_string(std::string_view key,
                                                const nlohmann::json& value) const {
  if (!value.is_string())
    return mismatch(key, value, "expected a string");
  return value.get<std::string>();
}

Expected<bool> ArgumentReader::as_boolean(std::string_view key, const nlohmann::json& value) const {
  if (!value.is_boolean())
    return mismatch(key, value, "expected a boolean");
  return value.get<bool>();
}

Expected<double> ArgumentReader::as_number(std::string_view key,
                                           const nlohmann::json& value) const {
  // Any JSON number is accepted, integers included, and read as double; the reason names f64 as
  // the expected type.
  if (!value.is_number())
    return mismatch(key, value, "expected f64");
  return value.get<double>();
}

namespace {

// Decodes a required member with one of the reader's decoders.
template <class T, class Decode>
Expected<T> required(const ArgumentReader& reader, std::string_view key, Decode decode) {
  // A lookup failure is passed on unchanged; on success the pointer is never null, since member
  // succeeds only with a value.
  auto found = reader.member(key);
  if (!found)
    return Failure{found.error()};
  return decode(**found);
}

template <class T, class Decode>
Expected<std::optional<T>> optional(const ArgumentReader& reader, std::string_view key,
                                    Decode decode) {
  auto found = reader.optional_member(key);
  if (!found)
    return Failure{found.error()};
  // No value is a success that holds an empty optional, not a failure.
  if (!*found)
    return std::optional<T>();
  Expected<T> value = decode(**found);
  if (!value)
    return Failure{value.error()};
  return std::optional<T>(std::move(value).value());
}

}  // namespace

Expected<std::string> ArgumentReader::string(std::string_view key) const {
  return required<std::string>(*this, key, [&](const auto& v) { return as_string(key, v); });
}

Expected<bool> ArgumentReader::boolean(std::string_view key) const {
  return required<bool>(*this, key, [&](const auto& v) { return as_boolean(key, v); });
}

Expected<double> ArgumentReader::number(std::string_view key) const {
  return required<double>(*this, key, [&](const auto& v) { return as_number(key, v); });
}

Expected<std::optional<std::string>> ArgumentReader::optional_string(std::string_view key) const {
  return optional<std::string>(*this, key, [&](const auto& v) { return as_string(key, v); });
}

Expected<std::optional<bool>> ArgumentReader::optional_boolean(std::string_view key) const {
  return optional<bool>(*this, key, [&](const auto& v) { return as_boolean(key, v); });
}

Expected<std::optional<double>> ArgumentReader::optional_number(std::string_view key) const {
  return optional<double>(*this, key, [&](const auto& v) { return as_number(key, v); });
}

Expected<std::vector<std::string>> ArgumentReader::strings(std::string_view key) const {
  return required<std::vector<std::string>>(
      *this, key, [&](const nlohmann::json& value) -> Expected<std::vector<std::string>> {
        if (!value.is_array())
          return mismatch(key, value, "expected a sequence of strings");
        std::vector<std::string> texts;
        for (const auto& element : value) {
          // The first element that is not a string fails the whole sequence, and the reason
          // describes that element, not the array.
          if (!element.is_string())
            return mismatch(key, element, "expected a string in the sequence");
          texts.push_back(element.get<std::string>());
        }
        return texts;
      });
}

Expected<Bytes> ArgumentReader::byte_sequence(std::string_view key) const {
  return required<Bytes>(*this, key, [&](const nlohmann::json& value) -> Expected<Bytes> {
    if (!value.is_array())
      return mismatch(key, value, "expected a sequence of bytes");
    Bytes bytes;
    bytes.reserve(value.size());
    for (const auto& element : value) {
      // Each element goes through the u8 decoder, so 256 fails as "invalid value: integer `256`,
      // expected u8" and a float or a text fails as a type mismatch; the first bad element ends
      // the decoding.
      auto byte = as_integer<std::uint8_t>(key, element);
      if (!byte)
        return Failure{byte.error()};
      bytes.push_back(*byte);
    }
    return bytes;
  });
}

}  // namespace parlevo
