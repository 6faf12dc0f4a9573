// Process-wide registration of the sqlite-vec extension (vec0.so, shipped
// beside the executable), so every connection opened afterwards has
// vec_f32 and vec_distance_cosine.
#pragma once
#include <filesystem>

#include "core/error.h"

namespace qm::db {

// Where vec0.so is looked for: the executable's directory.
std::filesystem::path sqlite_vec_library_path();

// Loads and registers the extension once; later calls return the first
// call's outcome. The error names the path that was tried. Connection::open
// calls it before every open, so the first connection of the process
// already has the functions.
Result<void> load_sqlite_vec();

}  // namespace qm::db
