// Prints the gate's reading of recipients for the differential step of
// scripts/stress.sh. Each input line is a JSON object: "kind" ("to",
// "from", "unknown" for a member of no known meaning, "raw" for a whole
// message), "text", and "others": the addresses other mail readers found.
// Each output line: the addresses the gate counts, whether it holds the send
// in doubt (a list it cannot account for, a destination it cannot read, an
// unreadable message), and which of the others' addresses it neither counts
// in their canonical form.
#include <iostream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "guardrails/mail_reading.h"
#include "guardrails/send_reading.h"

namespace g = qm::guardrails;
using nlohmann::json;

int main() {
  std::ios::sync_with_stdio(false);
  for (std::string line; std::getline(std::cin, line);) {
    const json in = qm::json_text::parse_or_discarded(line);
    if (!in.is_object() || !in.contains("text") || !in["text"].is_string()) {
      std::cout << "{\"error\":\"bad input\"}\n";
      continue;
    }
    const std::string kind = in.value("kind", "to");
    const std::string& text = in["text"].get_ref<const std::string&>();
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
    const g::SendReading send = g::send_reading(arguments);
    std::set<std::string> counted = send.addresses;
    counted.insert(send.senders.begin(), send.senders.end());
    json missing = json::array();
    for (const auto& other : in.value("others", json::array())) {
      if (!other.is_string()) continue;
      const std::string address = g::canonical_address(other.get_ref<const std::string&>());
      if (address.find('@') != std::string::npos && !counted.contains(address)) missing.push_back(address);
    }
    const bool doubt = send.in_doubt || send.unaccounted;
    std::cout << json{{"addresses", counted}, {"doubt", doubt}, {"missing", missing}}.dump(
                     -1, ' ', false, json::error_handler_t::replace)
              << '\n';
  }
  return 0;
}
