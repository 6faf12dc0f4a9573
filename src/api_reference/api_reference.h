// The HTTP API reference, written from the route table and the request
// records' field tables: a Markdown page and an OpenAPI 3.1 document. The
// committed copies under docs/ are compared with these by a test, so a route
// or a field cannot be added without the reference following.
#pragma once
#include <string>

namespace qm::api_reference {

std::string api_reference_markdown();
// Pretty-printed JSON text ending in a line feed.
std::string api_reference_openapi();

}  // namespace qm::api_reference
