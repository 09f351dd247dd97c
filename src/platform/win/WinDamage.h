// Where the stand-ins report a damaged file of theirs that they have set aside.
#pragma once

#include <functional>
#include <string>

namespace WinStandIn {

using DamageReporter = std::function<void(const std::string& what)>;

// The reporter for later reports; an empty one restores the default, standard error.
void setDamageReporter(DamageReporter reporter);
void reportDamage(const std::string& what);

// Moves the file aside under "<path>.damaged-<seconds since the epoch>[-n]" and reports it with the
// reason; false when it could not be moved.
bool setAside(const std::string& path, const std::string& reason);

} // namespace WinStandIn
