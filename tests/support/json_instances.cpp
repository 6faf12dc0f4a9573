#include "support/json_instances.h"

// The empty argument turns the header's extern declarations into definitions.
QM_JSON_INSTANCES()
