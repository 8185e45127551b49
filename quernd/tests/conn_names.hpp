// The names that the tests of a connection's parts (its transport, outbound
// queue, writer, channels and attachments) share; a test file takes them with
// `using namespace quernd_tests::conn_names;`.
#pragma once

#include <chrono>

#include <boost/asio/io_context.hpp>

#include "fakes/raw_peer.hpp"
#include "outbound.hpp"
#include "quern_protocol/bytes.hpp"
#include "quern_protocol/frame.hpp"
#include "task.hpp"

namespace quernd_tests::conn_names {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quern_fakes::frame_bytes;
using quern_fakes::RawPeer;
using quern_fakes::run_until;
using quern_protocol::Bytes;
using quern_protocol::frame::EncodedFrame;
using quern_protocol::frame::Frame;
using quernd::outbound::ADMISSION_THRESHOLD;
using quernd::outbound::HARD_LIMIT;
using quernd::outbound::Outbound;
using quernd::task::Task;

}  // namespace quernd_tests::conn_names
