#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlevo::dev {

// One member of a JSON object with its value exactly as it was written.
struct RawMember {
  std::string key;         // decoded
  std::string_view value;  // the value's own text, without surrounding whitespace
};

// The members of the JSON object that `text` holds, in the order written, each value
// pointing into `text`. nullopt when `text` is not one well-formed object. Lets a stored
// value be kept byte for byte as the client sent it, which a parse and re-serialisation
// would not do.
std::optional<std::vector<RawMember>> raw_object_members(std::string_view text);

}  // namespace parlevo::dev
