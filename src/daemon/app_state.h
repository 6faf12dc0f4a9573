// The state every handler and the policy layer receive: the long-lived
// services the handlers share. Built once at start-up; copies share the agent
// handle, the stores, the signer's intents, the event channel and the index.
#pragma once
#include <memory>
#include <string>

#include "client/quillmote_bot.h"
#include "core/ui_event.h"
#include "security/signer_daemon.h"

namespace qm::reminders {
class ReminderStore;
}
namespace qm::search {
class IndexManager;
}

namespace qm::daemon {

struct AppState {
  std::shared_ptr<client::AgentHandle> agent;
  std::shared_ptr<reminders::ReminderStore> reminder_store;  // set once the reminder store is part of start-up
  security::signer_daemon::SignerService signer;
  std::string auth_token;
  UiEventSender ui_event_sender;
  std::string db_path;
  std::shared_ptr<search::IndexManager> search_index;  // absent when the index did not open
};

}  // namespace qm::daemon
