#pragma once
// The "event" module: the page's event listeners (listen, unlisten, emit, emit_to), kept by the
// event hub, which also delivers the program's own events.

#include "lib/event_hub.hpp"
#include "lib/operations/shell_module.hpp"

namespace parlevo {

class EventModule final : public ShellModule {
 public:
  explicit EventModule(EventHub& hub);
  void new_document() override { hub_.forget_listeners(); }

 private:
  EventHub& hub_;
};

}  // namespace parlevo
