#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/environment.h"

namespace zelvane::config {

inline constexpr std::string_view MACHINE_ID_FILES[] = {"/etc/machine-id",
                                                        "/var/lib/dbus/machine-id"};

// The installation's id, 32 lower-case hexadecimal digits: the stored one, else the machine's or a
// random one, which is then stored. Thread-safe.
std::string load_device_id(const Environment& environment,
                           std::span<const std::string_view> machine_id_files = MACHINE_ID_FILES);

}  // namespace zelvane::config
