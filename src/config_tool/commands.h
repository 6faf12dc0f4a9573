// quillmote-bot-config: reads and changes the daemon's configuration document
// in its encrypted database (show, get, set, edit, import), checked by the
// daemon's own rules before anything is saved.
#pragma once

namespace qm::config_tool {

// Exit statuses: 0 done, 1 failed or refused (the message on standard
// error), 2 a command-line error.
int run(int argc, const char* const* argv);

}  // namespace qm::config_tool
