/*
 * Cuts a type's bare name out of a compiler-written function signature, so "[with T =
 * qm::daemon::Cli]" gives "Cli"; a signature without "T = " comes back whole.
 */
#include "daemon/answer_schema.h"

namespace qm::daemon::answer_detail {

std::string_view unqualified_type_name(std::string_view signature) {
  // GCC writes "[with T = ns::Name; ...]", Clang "[T = ns::Name]".
  const std::size_t at = signature.find("T = ");
  if (at == std::string_view::npos) return signature;
  std::string_view name = signature.substr(at + 4);
  name = name.substr(0, name.find_first_of(";]"));
  if (const std::size_t colons = name.rfind("::"); colons != std::string_view::npos) name.remove_prefix(colons + 2);
  return name;
}

}  // namespace qm::daemon::answer_detail
