#pragma once
// The server's rule for database names, shared by the request decoder (every command's "$db") and the
// commands that name a database. Pure; thread-safe.
#include <string_view>

namespace quarnsim::server {

// Non-empty, shorter than 64 bytes, valid UTF-8, and none of / \ . space " $ or a zero byte.
bool ValidDbName(std::string_view db);

}  // namespace quarnsim::server
