// Reading and writing fixture files made by a test.
#pragma once

#include <string>

namespace TestSupport {

std::string readFile(const std::string& path);
// Writes the bytes, creating missing parent folders.
void writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);

} // namespace TestSupport
