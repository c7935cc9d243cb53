#include "tools/session_scope.h"

#include "browser/worker_pool.h"

namespace zelvane::tools {

SessionScope::~SessionScope() { browser::WorkerPool::shared().end_partition(browser_.partition()); }

void SessionScope::end() {
  shell_.close();
  files_.clear();
}

}  // namespace zelvane::tools
