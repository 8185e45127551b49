/*
 * Runs a coroutine as a task that can be aborted and joined. spawn ties the body's cancellation
 * slot to a shared State; when the body ends, its completion handler marks the state finished and
 * cancels the state's timer, which wakes every join. Joins loop on that timer until finished is
 * set.
 */
#include "task.hpp"

#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "await.hpp"

namespace quernd::task {

void throw_if_aborted(const asio::cancellation_state& state) {
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

// Only a boost system_error carrying operation_aborted counts; a null pointer or an exception of
// any other type does not.
bool is_abort(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

struct Task::State {
  explicit State(const asio::any_io_executor& ex) : done(never_timer(ex)) {}
  asio::cancellation_signal abort;
  // Never expires: cancelled when the task ends, which wakes every join.
  asio::steady_timer done;
  bool finished = false;
};

Task Task::spawn(const asio::any_io_executor& ex, asio::awaitable<void> body) {
  auto state = std::make_shared<State>(ex);
  // The handler captures the state, so the signal and the timer outlive a dropped handle until the
  // body ends.
  asio::co_spawn(ex, std::move(body), asio::bind_cancellation_slot(state->abort.slot(), [state](std::exception_ptr e) {
                   state->finished = true;
                   state->done.cancel();
                   // An abort ends quietly; any other exception escapes the completion handler.
                   if (e && !is_abort(e)) std::rethrow_exception(e);
                 }));
  return Task(std::move(state));
}

void Task::spawn_detached(const asio::any_io_executor& ex, asio::awaitable<void> body) {
  [[maybe_unused]] Task dropped = spawn(ex, std::move(body));
}

void Task::abort() {
  // A task whose body has ended is not signalled again.
  if (state_ && !state_->finished) state_->abort.emit(asio::cancellation_type::terminal);
}

bool Task::finished() const { return !state_ || state_->finished; }

asio::awaitable<void> Task::join() const {
  // The state is kept alive by this frame, whatever happens to the handle.
  auto state = state_;
  while (state && !state->finished) co_await state->done.async_wait(use_tuple);
}

}  // namespace quernd::task
