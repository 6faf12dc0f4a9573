// The JSON type's members and its parser, serializer and DOM builders are
// compiled once (json_instances.cpp) instead of in every test program's
// units: at -O0 each unit otherwise emits its own copy of all it uses.
// Member templates are still instantiated where they are used.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#define QM_JSON_INSTANCES(kind)                                                                               \
  kind template class nlohmann::basic_json<>;                                                                \
  kind template class nlohmann::detail::serializer<nlohmann::json>;                                         \
  kind template class nlohmann::detail::json_ref<nlohmann::json>;                                           \
  kind template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;                                \
  kind template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;                       \
  kind template class nlohmann::detail::lexer<nlohmann::json,                                                \
                                              nlohmann::detail::iterator_input_adapter<const char*>>;       \
  kind template class nlohmann::detail::parser<nlohmann::json,                                               \
                                               nlohmann::detail::iterator_input_adapter<const char*>>;      \
  kind template class nlohmann::detail::lexer<                                                               \
      nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;               \
  kind template class nlohmann::detail::parser<                                                              \
      nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;

QM_JSON_INSTANCES(extern)
