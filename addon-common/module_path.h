// Where the running addon file lives.
#pragma once

#include <string>

// The absolute, symlink-free directory of the addon file that holds this code,
// ending in "/".
bool GetCurrModulePath(std::string& directory, std::string& error);
