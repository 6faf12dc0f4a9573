// Which of a user's reminders a listing reads, and the words that name each.
#pragma once
#include <array>
#include <string_view>
#include <utility>

namespace qm::reminders {

enum class ReminderStatus { Open, Completed, All };

// Compared exactly; the first is what any other word (or none) reads.
inline constexpr std::array<std::pair<std::string_view, ReminderStatus>, 3> kReminderStatusWords{{
    {"open", ReminderStatus::Open},
    {"completed", ReminderStatus::Completed},
    {"all", ReminderStatus::All},
}};

}  // namespace qm::reminders
