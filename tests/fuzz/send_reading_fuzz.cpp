// The gate's readers of mail: an address list, a raw message, a send's
// arguments and an e-mail read's result, as the first byte picks. Whatever
// they read, they never count fewer recipients than the plain scan for '@'
// finds, every address they read is in its canonical form, a read
// message's parties are mailboxes the list reader read, and a message a
// send names is one the turn read.
#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "fuzz/fuzz_check.h"
#include "guardrails/mail_reading.h"
#include "guardrails/send_reading.h"
#include "guardrails/turn_readings.h"

namespace {

using nlohmann::json;
namespace g = qm::guardrails;

void check_list(std::string_view text) {
  const g::AddressList list = g::read_address_list(text);
  for (const auto& a : g::scan_addresses(text)) QM_FUZZ_CHECK(list.addresses.contains(a));
  // An address read is in its canonical form already: one mailbox, one spelling.
  for (const auto& a : list.addresses) QM_FUZZ_CHECK(g::canonical_address(a) == a);
  for (const auto& m : list.mailboxes) {
    QM_FUZZ_CHECK(list.addresses.contains(m));
    QM_FUZZ_CHECK(m.find('@') != std::string::npos);
  }
}

void check_send(const json& arguments) {
  const g::SendReading send = g::send_reading(arguments);
  // A text under "to" reaches at least whom the scan finds in it.
  if (arguments.is_object() && arguments.contains("to") && arguments["to"].is_string()) {
    for (const auto& a : g::scan_addresses(arguments["to"].get_ref<const std::string&>())) {
      QM_FUZZ_CHECK(send.addresses.contains(a));
    }
  }
  // More than one person, or a list that may name more, is a send to several.
  if (send.count() > 1 || send.several_listed || send.in_doubt) QM_FUZZ_CHECK(send.to_several());
  QM_FUZZ_CHECK(!send.addresses.empty() || send.unnamed > 0 || send.unreadable);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  const auto [selector, text] = qm::fuzz::split_selector(data, size);
  switch (selector % 4) {
    case 0:
      check_list(text);
      break;
    case 1:
      if (const auto message = g::read_raw_message(text)) {
        for (const auto& h : message->headers) check_list(h.value);
      }
      break;
    case 2: {
      const json value = qm::json_text::parse_or_discarded(text);
      check_send(value.is_discarded() ? json{{"to", std::string(text)}} : value);
      check_send(json{{"raw", std::string(text)}});
      break;
    }
    default: {
      const json value = qm::json_text::parse_or_discarded(text);
      g::TurnReadings readings;
      readings.read(value.is_discarded() ? json(std::string(text)) : value);
      const g::SendReading send = g::send_reading(value.is_discarded() ? json::object() : value);
      (void)readings.grounds_reply(send.thread_ids, send.addresses);
      // Whatever member names it, a message the send names is one the turn read.
      for (const auto& id : readings.named_message_ids(send.texts, send.bodies)) {
        QM_FUZZ_CHECK(readings.has_read_message_id(id));
      }
      // A reply that names no one answers one read message's sender at most.
      if (const auto to = readings.reply_address(send.thread_ids)) QM_FUZZ_CHECK(to->find('@') != std::string::npos);
      for (const auto& a : send.addresses) (void)readings.is_read_party(a);
      break;
    }
  }
  return 0;
}
