#pragma once
// The executors the audio device library can run its work with the sound server on.

#include <functional>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace parlevo::audio {

// An executor that can tell whether the calling thread is one of those that run it: a thread
// pool's, an io_context's, or a strand on one of those (whose threads are the pool's or the
// io_context's, in the strand or not). The library's functions wait for work they hand to the
// executor, which on one of its own threads would wait for ever; they must know that and fail
// instead. An executor that cannot tell (a type-erased one, the system executor) is not taken.
class AudioLibraryExecutor {
 public:
  AudioLibraryExecutor(boost::asio::thread_pool::executor_type executor)
      : executor_(executor),
        runs_in_this_thread_([executor] { return executor.running_in_this_thread(); }) {}
  AudioLibraryExecutor(boost::asio::io_context::executor_type executor)
      : executor_(executor),
        runs_in_this_thread_([executor] { return executor.running_in_this_thread(); }) {}
  // A strand runs on its inner executor's threads, also while they run something else.
  template <class Inner>
  requires std::is_constructible_v<AudioLibraryExecutor, Inner> AudioLibraryExecutor(
      boost::asio::strand<Inner> strand)
      : executor_(strand),
        runs_in_this_thread_(
            AudioLibraryExecutor(strand.get_inner_executor()).runs_in_this_thread_) {}

  bool runs_in_this_thread() const { return runs_in_this_thread_(); }
  const boost::asio::any_io_executor& get() const { return executor_; }

 private:
  boost::asio::any_io_executor executor_;
  std::function<bool()> runs_in_this_thread_;
};

}  // namespace parlevo::audio
