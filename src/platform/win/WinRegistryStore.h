// Windows stand-in: the file form of the registry's per-user store, readable on bytes so that a damaged
// or hostile store file can be tried without the registry calls around it.
//
// One "key <hex path>" line per key, then one "value <hex name> <type> <hex data>" line per value of
// that key; hex is lower-case, "-" stands for no bytes. A damaged line is skipped and counted, so the
// readable rest of the store survives.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "platform/win/WinRegistry.h"

namespace WinStandIn {

struct RegistryStoreValue {
    std::u16string name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

struct RegistryStoreKey {
    std::u16string path; // as first written
    std::map<std::u16string, RegistryStoreValue> values; // by lower-case name
};

using RegistryStore = std::map<std::u16string, RegistryStoreKey>; // by lower-case path without separators at its ends

// The store in the text, and how many of its lines were damaged.
RegistryStore parseRegistryStore(std::istream& in, int& damagedLines);
RegistryStore parseRegistryStore(const std::string& text, int& damagedLines);
void writeRegistryStore(const RegistryStore& store, std::ostream& out);

} // namespace WinStandIn
