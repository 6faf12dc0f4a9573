// What one agent turn has read, in order: the user's own message and the
// results of its e-mail reads, beside what the model itself wrote into its
// calls. A send is grounded in a thread only when the turn read that thread:
// an id the model made up, or had a tool echo back, was written before it
// was ever read. And what the turn's calls sent out of the machine, so a
// secret cut over several calls is found whole.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qm::guardrails {

class TurnReadings {
 public:
  // Something the turn read: a text, or every string and number of a value.
  void read_text(std::string_view text);
  void read(const nlohmann::json& value);
  // Every string and number the model wrote into a call.
  void wrote(const nlohmann::json& value);
  // The texts of a call that went out of the machine, run together.
  void sent(std::string_view text) { sent_ += text; }
  const std::string& sent_out() const { return sent_; }

  // Whether the id (trimmed, without angle brackets, at least 6 characters)
  // stood whole, in any ASCII letter case, in something read before the
  // model first wrote it.
  bool has_read(std::string_view id) const;

  // Whether the address was a party (sender, To, Cc, Reply-To) of an e-mail
  // message read in this turn.
  bool is_read_party(std::string_view address) const { return has_read(address); }
  // Whether the id is the message or thread id of a message read in this turn.
  bool has_read_message_id(std::string_view id) const { return has_read(id); }

 private:
  struct Entry {
    bool read;
    std::string text;
  };
  void add(const nlohmann::json& value, bool read);

  std::vector<Entry> entries_;
  std::string sent_;
};

}  // namespace qm::guardrails
