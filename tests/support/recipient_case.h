// One case of the recipient differential (scripts/stress.sh's step and its
// kept findings): a text as a send carries it, what the gate counts, whether
// it holds the send in doubt, and which addresses other mail readers found
// that it neither counts.
#pragma once
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "guardrails/mail_reading.h"
#include "guardrails/send_reading.h"

namespace qm::test {

struct RecipientVerdict {
  std::set<std::string> counted;
  bool doubt = false;
  std::vector<std::string> missing;
};

// `kind`: "to", "from" (beside a known recipient, in a thread), "unknown" (a
// member of no known meaning beside a known recipient) or "raw" (a whole message).
inline RecipientVerdict read_recipient_case(std::string_view kind, const std::string& text,
                                            const std::vector<std::string>& others) {
  using nlohmann::json;
  json arguments;
  if (kind == "raw") {
    arguments = {{"raw", text}};
  } else if (kind == "from") {
    arguments = {{"to", "carol@known.example"}, {"from", text}, {"thread_id", "thr-0001"}};
  } else if (kind == "unknown") {
    arguments = {{"to", "carol@known.example"}, {"notify", text}};
  } else {
    arguments = {{"to", text}};
  }
  const guardrails::SendReading send = guardrails::send_reading(arguments);
  RecipientVerdict out;
  out.counted = send.addresses;
  out.counted.insert(send.senders.begin(), send.senders.end());
  out.doubt = send.in_doubt || send.unaccounted;
  for (const std::string& other : others) {
    const std::string address = guardrails::canonical_address(other);
    if (address.find('@') != std::string::npos && !out.counted.contains(address)) out.missing.push_back(address);
  }
  return out;
}

}  // namespace qm::test
