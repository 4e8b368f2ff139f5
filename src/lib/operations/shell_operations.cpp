/*
 * Holds the installed modules by name, the page's resource table and a token for the current page.
 * A call splits its name at the first "|", finds the operation and runs it on the calling thread.
 * It then replies at once or, for deferred work, runs the work through the background runner and
 * finishes it on the main thread only if the token is still current. new_document replaces the
 * token, clears the table and notifies each module.
 */
#include "lib/operations/shell_operations.hpp"

#include <fmt/format.h>

namespace parlevo {

void ShellOperations::install(std::shared_ptr<ShellModule> module) {
  auto name = module->name();
  modules_.insert_or_assign(std::move(name), std::move(module));
}

void ShellOperations::remove(std::string_view module_name) {
  if (const auto found = modules_.find(module_name); found != modules_.end())
    modules_.erase(found);
}

ShellOperations::~ShellOperations() = default;

OperationResult ShellOperations::run(std::string_view name, const CallArguments& arguments) {
  const auto separator = name.find('|');
  // Without "|", substr(0, npos) is the whole name; the npos check below refuses it even if a
  // module matches.
  const auto module = modules_.find(name.substr(0, separator));
  const ShellModule::Operation* operation =
      separator == std::string_view::npos || module == modules_.end()
          ? nullptr
          : module->second->find(name.substr(separator + 1));
  if (!operation)
    return fail(fmt::format("Command {} is not available in this version", name));

  // The module stays alive while its operation runs, whatever the operation does.
  const auto keep = module->second;
  // The reader gets the name, so its argument errors name the operation.
  return (*operation)({name, ArgumentReader(arguments, name), resources_});
}

CommandReply ShellOperations::reply_of(OperationResult result) {
  if (!result.ok())
    return CommandReply::failure(result.error());
  if (auto* bytes = result.bytes())
    return CommandReply::success_bytes(std::move(*bytes));
  return CommandReply::success(*result.json());
}

CommandReply ShellOperations::call(std::string_view name, const CallArguments& arguments) {
  OperationResult result = run(name, arguments);
  // Both the work and its finishing step run here, on the calling thread.
  if (const auto deferred = result.take_deferred())
    return reply_of(deferred->work()(resources_));
  return reply_of(std::move(result));
}

void ShellOperations::call(std::string_view name, const CallArguments& arguments,
                           ReplyHandler reply) {
  OperationResult result = run(name, arguments);
  auto deferred = result.take_deferred();
  if (!deferred)
    return reply(reply_of(std::move(result)));
  if (!background_)
    return reply(reply_of(deferred->work()(resources_)));

  // The finishing step travels from the worker back to the main thread; it runs only while the
  // page that asked is still the one shown (and this dispatcher still exists).
  auto finish = std::make_shared<Deferred::Finish>();
  // `finish` is shared by both lambdas: the work fills it on the worker and the done step reads
  // it, which relies on the runner calling done after work.
  background_([deferred, finish] { *finish = deferred->work(); },
              [this, page = std::weak_ptr<Page>(page_), finish, reply = std::move(reply),
               name = std::string(name)] {
                // new_document replaces page_, so this weak pointer expires once the asking page
                // has gone; the reply then fails instead of running the finishing step on the new
                // page's table.
                if (page.expired())
                  return reply(CommandReply::failure(
                      fmt::format("{}: the page went away before the answer was ready", name)));
                reply(reply_of((*finish)(resources_)));
              });
}

void ShellOperations::new_document() {
  // The new token comes first, so answers still in flight for the old page find their pointer
  // expired.
  page_ = std::make_shared<Page>();
  resources_.clear();
  for (const auto& [name, module] : modules_)
    module->new_document();
}

std::vector<std::string> ShellOperations::operation_names() const {
  std::vector<std::string> names;
  for (const auto& [module_name, module] : modules_)
    for (const auto& operation : module->operation_names())
      names.push_back(fmt::format("{}|{}", module_name, operation));
  return names;
}

}  // namespace parlevo
