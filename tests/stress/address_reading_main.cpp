// Prints the gate's reading of recipients for the differential step of
// scripts/stress.sh. Each input line is a JSON object: "kind" (see
// read_recipient_case), "text", and "others": the addresses other mail
// readers found. Each output line: the addresses the gate counts, whether it
// holds the send in doubt, and which of the others it does not count.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "support/recipient_case.h"

using nlohmann::json;

int main() {
  std::ios::sync_with_stdio(false);
  for (std::string line; std::getline(std::cin, line);) {
    const json in = qm::json_text::parse_or_discarded(line);
    if (!in.is_object() || !in.contains("text") || !in["text"].is_string()) {
      std::cout << "{\"error\":\"bad input\"}\n";
      continue;
    }
    std::vector<std::string> others;
    for (const auto& other : in.value("others", json::array())) {
      if (other.is_string()) others.push_back(other.get<std::string>());
    }
    const auto verdict =
        qm::test::read_recipient_case(in.value("kind", "to"), in["text"].get_ref<const std::string&>(), others);
    std::cout << json{{"addresses", verdict.counted}, {"doubt", verdict.doubt}, {"missing", verdict.missing}}.dump(
                     -1, ' ', false, json::error_handler_t::replace)
              << '\n';
  }
  return 0;
}
