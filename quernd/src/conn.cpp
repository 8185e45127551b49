/*
 * Runs one client connection. serve_on splits the transport into a reader and a writer, runs the
 * writer as its own task draining an Outbound queue, and insists on a Hello as the first message.
 * Each later frame is decoded in turns and passed to handle, whose reply, if any, is queued.
 * handle applies the data-plane refusals, opens or reuses an attachment for Attach, and forwards
 * Write, Resize, Pause and Resume to it. It kills the tree on Close and answers List from the
 * registry. At the end, attachments are dropped before the writer is allowed to finish.
 */
#include "conn.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "daemon.hpp"
#include "decode_turns.hpp"
#include "frames.hpp"
#include "quern_protocol/bytes.hpp"
#include "quern_protocol/control.hpp"
#include "quern_protocol/frame.hpp"
#include "quern_session/wire.hpp"
#include "registry.hpp"
#include "task.hpp"
#include "writer.hpp"
#include "ws_transport.hpp"

namespace quernd::conn {

using task::Task;

namespace {

// The refusal of a hello gets this long to reach the writer before the connection ends.
constexpr auto HELLO_DRAIN_LIMIT = std::chrono::seconds(3);
constexpr auto WRITER_LIMIT = std::chrono::seconds(3);
// After an overflow the writer may take up to 10 s to finish, and the reader as long again to be
// emptied.
constexpr auto OVERFLOW_WRITER_LIMIT = std::chrono::seconds(10);
constexpr auto OVERFLOW_DRAIN_LIMIT = std::chrono::seconds(10);

// Whether the reader has another frame without reading; a reader that cannot
// tell counts as having one.
template <class R>
bool has_more(const R& reader) {
  // Chosen at compile time: a reader type without has_more always counts as holding another frame,
  // so its input is written later.
  if constexpr (requires { reader.has_more(); }) {
    return reader.has_more();
  } else {
    return true;
  }
}

// Runs one client connection from its first frame to its end.
template <transport::Transport T>
asio::awaitable<void> serve_on(std::shared_ptr<daemon::Daemon> daemon, T transport) {
  namespace m = quern_protocol::message;
  auto ex = co_await asio::this_coro::executor;
  auto out = Outbound::create(ex, T::lossy_queue);
  auto [reader, writer] = std::move(transport).split();
  // The writer runs as a task of its own, so queued replies go out while the loop waits on the
  // reader.
  Task writer_task = Task::spawn(ex, write_loop(std::move(writer), out));
  Attachments attached;
  bool welcomed = false;

  for (;;) {
    std::optional<Frame> frame = co_await reader.next();
    if (!frame) break;
    std::optional<m::Message> message = co_await decode_in_turns(*frame);
    if (!message) break;
    if (!welcomed) {
      const auto* hello = message->get<m::Hello>();
      if (hello == nullptr) break;
      m::Message answer = quern_protocol::control::answer_hello(hello->versions);
      // answer_hello may give something other than a Welcome. That answer is still pushed, and the
      // loop then ends after the drain below.
      welcomed = answer.is<m::Welcome>();
      co_await out->push(quern_protocol::control::encode(std::move(answer)));
      if (welcomed) continue;
      // Let the writer take the refusal before the queue is closed.
      co_await sync::within(out->drained(), HELLO_DRAIN_LIMIT);
      break;
    }
    // With no further frame at hand, input is written to the shim at once.
    const auto when = has_more(reader) ? sync::Wake::later : sync::Wake::now;
    // Wake::now is passed only when the reader has no buffered frame. A run of frames that are
    // already at hand is therefore written to the shim together.
    auto reply = co_await handle(daemon, out, attached, std::move(*message), std::move(*frame), T::on_data_plane, when);
    // A push that fails ends the connection, and so does an outbound queue that has overflowed.
    if (reply && !co_await out->push(std::move(*reply))) break;
    if (out->overflowed()) break;
  }

  // Attachments are dropped first, before the writer is waited on.
  attached.clear();
  if (out->overflowed()) {
    // On overflow the queue is not closed here. The writer gets OVERFLOW_WRITER_LIMIT to end and
    // is aborted otherwise. Then the client's remaining frames are read and thrown away for up to
    // OVERFLOW_DRAIN_LIMIT.
    if (!co_await sync::within(writer_task.join(), OVERFLOW_WRITER_LIMIT)) writer_task.abort();
    co_await sync::within(drain_reader(reader), OVERFLOW_DRAIN_LIMIT);
  } else {
    // Closing the queue lets the writer send what is queued and end. A writer still running after
    // WRITER_LIMIT is aborted.
    out->close();
    if (!co_await sync::within(writer_task.join(), WRITER_LIMIT)) writer_task.abort();
  }
}

}  // namespace

asio::awaitable<std::optional<EncodedFrame>> handle(const std::shared_ptr<daemon::Daemon>& daemon,
                                                    const std::shared_ptr<Outbound>& out, Attachments& attached,
                                                    quern_protocol::message::Message message, Frame frame,
                                                    bool on_data_plane, sync::Wake when) {
  namespace m = quern_protocol::message;
  constexpr const char* NOT_ON_DATA_PLANE = "not on the data plane";
  // On the data plane, Pause, Resume, Close and List get an error reply instead of being acted on.
  // The reply carries the message's id where it has one, and none for List.
  if (on_data_plane) {
    if (const auto* p = message.get<m::Pause>()) co_return error(p->id, NOT_ON_DATA_PLANE);
    if (const auto* r = message.get<m::Resume>()) co_return error(r->id, NOT_ON_DATA_PLANE);
    if (const auto* c = message.get<m::Close>()) co_return error(c->id, NOT_ON_DATA_PLANE);
    if (message.is<m::List>()) co_return error(std::nullopt, NOT_ON_DATA_PLANE);
  }
  if (const auto* hello = message.get<m::Hello>()) {
    // A Hello after the welcome is answered again rather than refused.
    co_return quern_protocol::control::encode(quern_protocol::control::answer_hello(hello->versions));
  }
  if (const auto* a = message.get<m::Attach>()) {
    // An id that is already attached skips the open, and its Attach frame is simply forwarded
    // again.
    if (attachment(attached, a->id) == nullptr) {
      // The launch record is the client's attach exactly as it arrived; the
      // data plane never starts a shim.
      std::optional<quern_protocol::Bytes> launch;
      if (!on_data_plane) launch = frame.json;
      auto opened = co_await daemon->registry.open(a->id, std::move(launch));
      // A failed open becomes an error reply carrying the registry's message, and nothing is
      // attached.
      if (!opened) co_return error(a->id, opened.error().what());
      attached.emplace(a->id, attach(std::move(*opened), out));
    }
    co_return forward(attached, *out, a->id, std::move(frame), when);
  }
  if (const auto* d = message.get<m::Detach>()) {
    // Detaching an id that is not attached changes nothing, and no reply is sent either way.
    attached.erase(d->id);
    co_return std::nullopt;
  }
  if (const auto* w = message.get<m::Write>()) co_return forward(attached, *out, w->id, std::move(frame), when);
  if (const auto* r = message.get<m::Resize>()) co_return forward(attached, *out, r->id, std::move(frame), when);
  if (const auto* p = message.get<m::Pause>()) co_return forward(attached, *out, p->id, std::move(frame), when);
  if (const auto* r = message.get<m::Resume>()) co_return forward(attached, *out, r->id, std::move(frame), when);
  if (const auto* c = message.get<m::Close>()) {
    // Close needs the pty's manifest to find its tree root. The kill then runs in the background
    // with discard false, and no reply is sent.
    auto manifest = daemon->registry.manifest(c->id);
    if (!manifest) co_return error(c->id, "no such pty");
    daemon::Daemon::kill(daemon, c->id, registry::Registry::root_of(*manifest), false);
    co_return std::nullopt;
  }
  if (message.is<m::List>()) {
    auto entries = co_await daemon->registry.list();
    co_return quern_protocol::control::encode(m::Message(m::Listed{std::move(entries)}));
  }
  // welcome, listed, output, exited and error from a client are ignored.
  co_return std::nullopt;
}

// Each overload instantiates serve_on for its own transport type. The queue kind and the
// data-plane flag therefore come from T.
asio::awaitable<void> serve(std::shared_ptr<daemon::Daemon> daemon, transport::UnixStream transport) {
  co_await serve_on(std::move(daemon), std::move(transport));
}

asio::awaitable<void> serve(std::shared_ptr<daemon::Daemon> daemon, data_plane::WsTransport transport) {
  co_await serve_on(std::move(daemon), std::move(transport));
}

}  // namespace quernd::conn
