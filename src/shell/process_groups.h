#pragma once

#include <sys/types.h>

#include <map>
#include <set>

#include "base/process_table.h"

namespace zelvane::shell {

// `groups`, and the groups that descendants of their members have made for themselves, as
// `timeout` does. A daemon that has left the session is not among them.
std::set<pid_t> groups_started_from(std::set<pid_t> groups);

}  // namespace zelvane::shell
