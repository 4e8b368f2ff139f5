#pragma once
// The page's built-in shell operations, "<module>|<operation>", grouped in modules. A module is
// a ShellModule with its own operation table; the ShellOperations dispatcher finds the module
// by the part before "|" and the operation in its table.
//
// Adding a module:
//   class ClockModule final : public ShellModule {
//    public:
//     ClockModule() : ShellModule("clock") {
//       add("now", [](const OperationCall& call) -> OperationResult {
//         auto zone = call.arguments.optional_string("zone");  // decoding errors say it all
//         if (!zone)
//           return Failure{zone.error()};
//         return nlohmann::json{{"seconds", 0}};              // JSON, or Bytes for raw bytes
//       });
//     }
//   };
//   operations.install(std::make_shared<ClockModule>());
// A module that makes objects for the page keeps them in call.resources (a Resource subclass
// with a `kind_name`): add() gives the page its id, get<T>() finds it again, and the table
// releases it on resources|close or when the page goes. A module that must tell the page of
// something later (a click) keeps the AppHandle that it is given and emits an event. An
// operation that reads files or decodes much data answers Deferred{...}: its work runs on a
// worker, so that the window stays responsive. A module with state of its own per page
// overrides new_document(). The operation must also be in the
// page's grant, which the bridge checks before any module sees the call.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/expected.hpp"
#include "lib/operations/call_arguments.hpp"
#include "lib/operations/resource_table.hpp"

namespace parlevo {

struct Deferred;

// What an operation answers: a JSON value, raw bytes (an image's pixels), a failure text that
// names the operation and what was wrong, or work to be done away from the main thread first.
class OperationResult {
 public:
  OperationResult(Failure failure) : outcome_(std::move(failure)) {}
  OperationResult(Bytes bytes) : outcome_(std::move(bytes)) {}
  OperationResult(Deferred deferred);
  template <class T>
  requires(!std::same_as<std::remove_cvref_t<T>, Bytes> &&
           !std::same_as<std::remove_cvref_t<T>, Failure> &&
           std::constructible_from<nlohmann::json, T>) OperationResult(T&& value)
      : outcome_(nlohmann::json(std::forward<T>(value))) {}

  // Takes over a JSON result or its failure.
  template <class T>
  static OperationResult from(Expected<T> result) {
    if (!result)
      return Failure{result.error()};
    return nlohmann::json(std::move(result).value());
  }
  static OperationResult from(Status status) {
    if (!status)
      return Failure{status.error()};
    return nlohmann::json();
  }

  bool ok() const { return !std::holds_alternative<Failure>(outcome_); }
  const nlohmann::json* json() const { return std::get_if<nlohmann::json>(&outcome_); }
  const Bytes* bytes() const { return std::get_if<Bytes>(&outcome_); }
  Bytes* bytes() { return std::get_if<Bytes>(&outcome_); }
  const std::string& error() const { return std::get<Failure>(outcome_).text; }
  // The work still to do, taken out of the result; null when the answer is already here.
  std::shared_ptr<Deferred> take_deferred();

 private:
  std::variant<nlohmann::json, Bytes, Failure, std::shared_ptr<Deferred>> outcome_;
};

struct OperationCall;

// The answer of an operation that must not hold the main thread: `work` runs on a worker and
// must touch nothing of the main thread's; the step that it returns runs back on the main
// thread with the call's resource table and makes the answer. When the page has gone in
// between, that step is not run.
struct Deferred {
  using Finish = std::function<OperationResult(ResourceTable& resources)>;
  std::function<Finish()> work;
};

// One call as an operation sees it.
struct OperationCall {
  std::string_view name;     // "<module>|<operation>", for error texts
  ArgumentReader arguments;  // decodes the members, failing with the bridge's texts
  ResourceTable& resources;  // the page's objects

  // The argument `key` as the id of a resource of type T in the page's table.
  template <ResourceType T>
  Expected<std::shared_ptr<T>> resource(std::string_view key) const {
    auto id = arguments.integer<ResourceId>(key);
    if (!id)
      return Failure{id.error()};
    return resources.get<T>(*id, name);
  }
  // The argument `key` as the id of a resource of type T; absent or null: none (a null pointer).
  template <ResourceType T>
  Expected<std::shared_ptr<T>> optional_resource(std::string_view key) const {
    auto id = arguments.optional_integer<ResourceId>(key);
    if (!id)
      return Failure{id.error()};
    if (!*id)
      return std::shared_ptr<T>();
    return resources.get<T>(**id, name);
  }
  // An error text of this operation: "<module>|<operation>: <what>".
  Failure failure(std::string_view what) const;
};

class ShellModule {
 public:
  using Operation = std::function<OperationResult(const OperationCall&)>;

  virtual ~ShellModule() = default;
  ShellModule(const ShellModule&) = delete;
  ShellModule& operator=(const ShellModule&) = delete;

  const std::string& name() const { return name_; }
  const Operation* find(std::string_view operation) const;
  std::vector<std::string> operation_names() const;

  // The window shows a new document: forget what belonged to the old one. (Its resources are
  // released by the table.)
  virtual void new_document() {}

 protected:
  explicit ShellModule(std::string name) : name_(std::move(name)) {}
  void add(std::string operation, Operation run);

 private:
  std::string name_;
  std::map<std::string, Operation, std::less<>> operations_;
};

}  // namespace parlevo
