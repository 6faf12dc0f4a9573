// The deal tool's payment side over the finance store.
#pragma once
#include "tools/dealflow_tool.h"

namespace qm::tools {

// Opens the finance store at the deal tool's database path.
DealFinanceOpener finance_store_for_deals();

}  // namespace qm::tools
