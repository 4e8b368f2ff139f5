#include "lib/operations/event_module.hpp"

namespace parlevo {

EventModule::EventModule(EventHub& hub) : ShellModule("event"), hub_(hub) {
  for (const char* operation : {"listen", "unlisten", "emit", "emit_to"}) {
    add(operation, [this](const OperationCall& call) -> OperationResult {
      // The hub reads its members itself.
      return OperationResult::from(hub_.call(call.name, call.arguments.json()));
    });
  }
}

}  // namespace parlevo
