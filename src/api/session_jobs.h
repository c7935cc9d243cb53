#pragma once

#include <type_traits>
#include <utility>

#include "api/job.h"
#include "session/session.h"

// The shapes that asynchronous calls on a session take.
namespace zelvane::api {

// Takes a place in the session's line now. The job waits for it, and then runs
// `work(lease, context)` unless the session has been forgotten.
template <class Work>
auto change_agent(session::SessionPtr live, Work work) {
  using Outcome = std::invoke_result_t<Work, const session::AgentLease&, const Context&>;
  return Job<typename Outcome::value_type>(
      [lease = session::AgentLease(std::move(live)),
       work = std::move(work)](const Context& context) mutable -> Outcome {
        TRY(lease.wait_while_live(context));
        return work(lease, context);
      });
}

// Likewise for `read(agent)`.
template <class T>
Job<T> read_agent(session::SessionPtr live, T (*read)(const agent::Agent&)) {
  return [lease = session::AgentLease(std::move(live)),
          read](const Context& context) mutable -> Result<T> {
    TRY(lease.wait_while_live(context));
    return read(lease.agent());
  };
}

}  // namespace zelvane::api
