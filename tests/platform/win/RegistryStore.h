// The registry stand-in's store file as tests read it back: "key <hex path>" lines, each followed by its
// "value <hex name> <type> <hex data>" lines ("-" is an empty hex text), and value data as the platform
// stores it.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win/WinRegistry.h"

namespace RegistryStore {

struct StoredValue {
    DWORD type = REG_NONE;
    std::string data;
};

// Values by name as written; keys by their path in lower case.
using StoredKey = std::map<std::string, StoredValue>;
using Store = std::map<std::string, StoredKey>;

inline std::string lowerAscii(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

inline std::string fromHex(const std::string& hex)
{
    std::string bytes;
    if (hex == "-")
        return bytes;
    for (std::size_t index = 0; index + 1 < hex.size(); index += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(index, 2), nullptr, 16)));
    return bytes;
}

// Empty when there is no file.
inline Store read(const std::string& file)
{
    Store store;
    std::ifstream lines(file);
    StoredKey* current = nullptr;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "key") {
            std::string path;
            fields >> path;
            current = &store[lowerAscii(fromHex(path))];
        } else if (kind == "value" && current) {
            std::string name, data;
            StoredValue value;
            fields >> name >> value.type >> data;
            value.data = fromHex(data);
            (*current)[fromHex(name)] = value;
        }
    }
    return store;
}

// A REG_DWORD's data: four bytes, little-endian.
inline std::vector<BYTE> dwordData(std::int32_t value)
{
    const auto bits = static_cast<std::uint32_t>(value);
    return {static_cast<BYTE>(bits), static_cast<BYTE>(bits >> 8), static_cast<BYTE>(bits >> 16),
            static_cast<BYTE>(bits >> 24)};
}

// A UTF-16 string value's data: little-endian units and a terminating zero unit.
inline std::vector<BYTE> wideStringData(const std::u16string& text)
{
    std::vector<BYTE> data;
    for (const char16_t unit : text) {
        data.push_back(static_cast<BYTE>(unit & 0xFF));
        data.push_back(static_cast<BYTE>(unit >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    return data;
}

} // namespace RegistryStore
