/*
 * Turns loosely written status words into canonical ones and decides which status changes may
 * happen, working from constant tables and keeping no state. Both normalisers share one
 * vocabulary, so a single row can serve intents, settlements or both. The intent check takes its
 * words as given and looks for the move in a table, while the settlement check normalises both
 * words itself before applying its rules.
 */
#include "finance/fsm.h"

#include <array>
#include <utility>

#include "core/text.h"

namespace qm::finance::fsm {
namespace {

struct Word {
  std::string_view word;
  std::string_view intent;      // empty: not an intent word
  std::string_view settlement;  // empty: not a settlement word
};

// "pending" is a settlement word only, while "paid" and "broadcast" are intent words only. Entries
// must be lowercase, because lookup lowers its input before comparing.
constexpr std::array<Word, 24> kWords{{
    {"draft", "draft", ""},
    {"new", "draft", ""},
    {"approval_required", "approval_required", ""},
    {"approval-required", "approval_required", ""},
    {"needs_approval", "approval_required", ""},
    {"needs-approval", "approval_required", ""},
    {"approved", "approved", ""},
    {"ready", "approved", ""},
    {"requested", "requested", ""},
    {"rtp", "requested", ""},
    {"request_to_pay", "requested", ""},
    {"request-to-pay", "requested", ""},
    {"submitted", "submitted", "submitted"},
    {"pending_chain", "submitted", "submitted"},
    {"pending-chain", "submitted", "submitted"},
    {"broadcast", "submitted", ""},
    {"pending", "", "submitted"},
    {"confirmed", "confirmed", "confirmed"},
    {"settled", "confirmed", "confirmed"},
    {"paid", "confirmed", ""},
    {"failed", "failed", "failed"},
    {"error", "failed", "failed"},
    {"cancelled", "cancelled", "cancelled"},
    {"canceled", "cancelled", "cancelled"},
}};

// Trims and lowers the input, so " Request-To-Pay " finds the "requested" row. The pointer refers
// to the static table and stays valid; null means blank or unknown.
const Word* lookup(std::string_view raw) {
  const std::string_view t = text::trim(raw);
  if (t.empty()) return nullptr;
  const std::string key = text::ascii_lower(t);
  for (const auto& w : kWords) {
    if (!w.word.empty() && w.word == key) return &w;
  }
  return nullptr;
}

// The intent machine: a move from the states listed to its target.
struct Move {
  std::string_view to;
  std::array<std::string_view, 6> from;
};
// Unused source slots are empty views, which the check skips. No row lists "confirmed" as a
// source, so a confirmed intent cannot move on, and "cancelled" leads only to "draft".
constexpr std::array<Move, 8> kIntentMoves{{
    {"approved", {"draft", "approval_required", "failed"}},
    {"cancelled", {"draft", "approval_required", "approved", "requested", "submitted", "failed"}},
    {"confirmed", {"requested", "submitted"}},
    {"failed", {"draft", "approval_required", "approved", "requested", "submitted"}},
    {"approval_required", {"draft"}},
    {"draft", {"cancelled"}},
    {"requested", {"draft", "approved", "submitted"}},
    {"submitted", {"draft", "approved", "requested", "failed"}},
}};

constexpr std::array<std::string_view, 8> kIntentStatuses{
    "draft", "approval_required", "approved", "requested", "submitted", "confirmed", "failed", "cancelled"};

bool is_intent_status(std::string_view s) {
  for (auto w : kIntentStatuses) {
    if (w == s) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> normalize_payment_intent_status(std::string_view word) {
  const Word* w = lookup(word);
  if (!w || w->intent.empty()) return std::nullopt;
  return std::string(w->intent);
}

std::optional<std::string> normalize_settlement_status(std::string_view word) {
  const Word* w = lookup(word);
  if (!w || w->settlement.empty()) return std::nullopt;
  return std::string(w->settlement);
}

bool can_transition_payment_intent(std::string_view from, std::string_view to) {
  if (from == to) return true;
  if (!is_intent_status(from) || !is_intent_status(to)) return false;
  for (const auto& m : kIntentMoves) {
    if (m.to != to) continue;
    for (auto f : m.from) {
      if (!f.empty() && f == from) return true;
    }
  }
  return false;
}

bool can_append_settlement_transition(const std::optional<std::string_view>& previous, std::string_view next) {
  const auto to = normalize_settlement_status(next);
  if (!to) return false;
  if (!previous) return true;
  const auto from = normalize_settlement_status(*previous);
  // An unknown previous word refuses the move, whereas an absent one lets any known status start
  // the sequence.
  if (!from) return false;
  if (*from == *to) return true;
  if (*from == "submitted") return *to == "confirmed" || *to == "failed" || *to == "cancelled";
  // A failed settlement reaches "confirmed" only through a new "submitted" row; confirmed and
  // cancelled ones accept nothing but a repeat of themselves.
  if (*from == "failed") return *to == "submitted" || *to == "cancelled";
  return false;
}

}  // namespace qm::finance::fsm
