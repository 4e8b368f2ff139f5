#pragma once
// Hands work to the main thread, the one that runs the GTK main loop and owns the window and
// the web view. Command replies and events come from the runtime's worker threads, the
// microphone thread and the audio library's thread; only the main thread may touch WebKit.

#include <functional>
#include <memory>
#include <utility>

#include <glib.h>

namespace parlevo::platform::gtk {

// Runs `task` on the main thread: at once when called there while the main loop runs, otherwise
// from the main loop soon after. The task is destroyed on the main thread too, so it may own
// main-thread objects. (g_main_context_invoke() is not used: on a thread that finds the loop
// idle it would run the task right there.)
template <class Task>
void run_on_main_thread(Task task) {
  if (g_main_context_is_owner(g_main_context_default())) {
    task();
    return;
  }
  auto owned = std::make_unique<Task>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned.release(), [](gpointer data) { std::unique_ptr<Task>{static_cast<Task*>(data)}; });
}

// Runs a task from the main loop once it is idle, once for however many times it was
// scheduled before then: many changes in a row lead to one redraw. Destroying it cancels a
// pending run, so an owner declares it after everything the task uses. Main thread only.
class IdleOnce {
 public:
  explicit IdleOnce(std::function<void()> task) : task_(std::move(task)) {}
  ~IdleOnce() {
    if (source_ != 0)
      g_source_remove(source_);
  }
  IdleOnce(const IdleOnce&) = delete;
  IdleOnce& operator=(const IdleOnce&) = delete;

  void schedule() {
    if (source_ != 0)
      return;
    source_ = g_idle_add(
        [](gpointer self) -> gboolean {
          auto& idle = *static_cast<IdleOnce*>(self);
          idle.source_ = 0;
          idle.task_();
          return G_SOURCE_REMOVE;
        },
        this);
  }

 private:
  std::function<void()> task_;
  guint source_ = 0;
};

}  // namespace parlevo::platform::gtk
