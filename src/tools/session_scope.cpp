/*
 * Releases what a session's tools hold in end(), which the destructor also calls, so it may run
 * twice.
 */
#include "tools/session_scope.h"

#include "browser/worker_pool.h"

namespace zelvane::tools {

SessionScope::~SessionScope() { end(); }

void SessionScope::end() {
  shell_.close();
  browser::WorkerPool::shared().end_partition(browser_.partition());
  language_servers_.end();
  files_.clear();
}

}  // namespace zelvane::tools
