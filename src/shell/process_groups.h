#pragma once

#include <sys/types.h>

#include <map>
#include <set>

#include "base/process_table.h"

namespace zelvane::shell {

// `groups`, and the groups that descendants of their members have made for themselves, as
// `timeout` does. A daemon that has left the session is not among them.
std::set<pid_t> groups_started_from(std::set<pid_t> groups);

// Adds to `groups` those started from them, then keeps only those in which a process lives, as
// `processes` show them; false when none is left.
bool keep_live_groups(std::set<pid_t>& groups, const std::map<pid_t, ProcessEntry>& processes);

}  // namespace zelvane::shell
