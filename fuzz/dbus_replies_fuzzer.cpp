// The readers of the portal's and Mutter's replies and signals, on message
// bodies of any shape. First byte: which reply; the rest: the message.
#include <cstdlib>

#include "fuzz/dbus_message_builder.h"
#include "fuzz/fuzz_checks.h"
#include "log/event_log.h"
#include "session/mutter_replies.h"
#include "session/portal_replies.h"

using zel::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zel::set_log_level(zel::LogLevel::error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zel::fuzz::FuzzInput input(data, size);
  const std::uint8_t reply = input.u8();
  zel::MessagePtr message = zel::fuzz::build_message(input);
  if (!message) return -1;  // not something a peer could send: keep it out of the corpus
  sd_bus_message* m = message.get();

  switch (reply % 6) {
    case 0: {  // CreateSession Response
      std::string handle;
      zel::PendingSignal pending;
      pending.reader = [&handle](sd_bus_message* results) { handle = zel::read_session_handle_result(results); };
      zel::take_portal_response(m, pending);
      check(pending.done);
      check(!pending.read_failed || pending.value == 1);
      break;
    }
    case 1: {  // Start Response
      zel::StartResult result;
      zel::PendingSignal pending;
      pending.reader = [&result](sd_bus_message* results) { zel::read_start_results(results, result); };
      zel::take_portal_response(m, pending);
      check(pending.done);
      check(pending.value == 0 || (result.streams.empty() && !result.restore_token));
      break;
    }
    case 2: (void)zel::read_mutter_version(m); break;
    case 3:
      for (const std::string& connector : zel::read_monitor_connectors(m)) check(!connector.empty());
      break;
    case 4: {
      zel::MutterStreamParameters parameters;
      zel::read_stream_parameters(m, parameters);
      check(parameters.width >= 0 && parameters.height >= 0);
      break;
    }
    default: {
      zel::PendingSignal pending;
      zel::take_stream_added(m, pending);
      check(pending.done);
      check(!pending.read_failed || pending.value == 0);
      break;
    }
  }
  return 0;
}
