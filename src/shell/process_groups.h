#pragma once

#include <sys/types.h>

#include <set>

namespace zelvane::shell {

// `group`, and the groups that descendants of its members have made for themselves, as `timeout`
// does. A daemon that has left the session is not among them.
std::set<pid_t> groups_started_from(pid_t group);

}  // namespace zelvane::shell
