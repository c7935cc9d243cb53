// The keeper: the parent of every process the engine starts, and the reaper of what those leave
// behind when they end (a background job, a double fork, a new session). It serves its host for
// as long as the host holds the other end of its standard input, a socket. The kernel closes that
// end however the host ends, SIGKILL included, and the keeper then ends every process beneath it
// and exits.
//
// It reaps the orphans it has adopted one by one, by number, and leaves each child it started a
// zombie, its number taken, until the host has seen it end and asks for its status. The host sees
// a child end by the hang-up of a pipe that came with the answer to its launch.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/spawner_protocol.h"

namespace {

using namespace std::chrono_literals;
using namespace zelvane::keeping;
using Clock = std::chrono::steady_clock;

constexpr int HOST = STDIN_FILENO;
constexpr int FIRST_OTHER_DESCRIPTOR = 3;
// Long enough for a program to finish on SIGTERM; what is left then gets SIGKILL.
constexpr auto TERMINATION_GRACE = 500ms;
// A process that forks faster than it can be killed is given up on at last.
constexpr auto KILLING_LIMIT = 5s;
constexpr auto POLL_INTERVAL = 10ms;

bool read_exactly(int descriptor, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = read(descriptor, data, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// With `descriptor`, when there is one, beside the reply's first byte.
bool send_reply(const Reply& reply, int descriptor = -1) {
  const auto* bytes = reinterpret_cast<const char*>(&reply);
  std::size_t left = sizeof reply;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  while (left > 0) {
    iovec part{const_cast<char*>(bytes), left};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (descriptor >= 0) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* rights = CMSG_FIRSTHDR(&message);
      rights->cmsg_level = SOL_SOCKET;
      rights->cmsg_type = SCM_RIGHTS;
      rights->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(rights), &descriptor, sizeof descriptor);
    }
    const ssize_t sent = sendmsg(HOST, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    descriptor = -1;
    bytes += sent;
    left -= static_cast<std::size_t>(sent);
  }
  return true;
}

struct Received {
  RequestHeader header;
  std::vector<int> descriptors;
  std::string body;

  ~Received() {
    for (const int descriptor : descriptors) close(descriptor);
  }
};

// False at the end of the host's socket, or when what came cannot be a request.
bool receive(Received& request) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_DESCRIPTORS)] = {};
  iovec part{&request.header, sizeof request.header};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got = 0;
  do {
    got = recvmsg(HOST, &message, MSG_CMSG_CLOEXEC | MSG_WAITALL);
  } while (got < 0 && errno == EINTR);
  for (cmsghdr* each = CMSG_FIRSTHDR(&message); each; each = CMSG_NXTHDR(&message, each)) {
    if (each->cmsg_level != SOL_SOCKET || each->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (each->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t index = 0; index < count; ++index) {
      int descriptor = -1;
      std::memcpy(&descriptor, CMSG_DATA(each) + index * sizeof(int), sizeof descriptor);
      request.descriptors.push_back(descriptor);
    }
  }
  if (got != static_cast<ssize_t>(sizeof request.header)) return false;
  if ((message.msg_flags & MSG_CTRUNC) != 0 || request.header.body_bytes > MAX_BODY_BYTES) {
    return false;
  }
  request.body.resize(request.header.body_bytes);
  return read_exactly(HOST, request.body.data(), request.body.size());
}

// The parts of a Launch request, pointing into its body.
struct Plan {
  const char* program = nullptr;
  const char* directory = nullptr;
  std::vector<char*> argv;
  std::vector<char*> envp;
  int stdio[3] = {-1, -1, -1};
  int folder = -1;
};

bool parse(Received& request, Plan& plan) {
  const RequestHeader& header = request.header;
  if (request.descriptors.size() != 3 + (header.has_folder ? 1U : 0U)) return false;
  std::vector<char*> strings;
  for (std::size_t at = 0; at < request.body.size();) {
    const std::size_t end = request.body.find('\0', at);
    if (end == std::string::npos) return false;
    strings.push_back(request.body.data() + at);
    at = end + 1;
  }
  if (strings.size() != 2 + std::size_t{header.arguments} + header.variables) return false;
  plan.program = strings[0];
  plan.directory = *strings[1] ? strings[1] : nullptr;
  plan.argv.assign(strings.begin() + 2, strings.begin() + 2 + header.arguments);
  plan.argv.push_back(nullptr);
  plan.envp.assign(strings.begin() + 2 + header.arguments, strings.end());
  plan.envp.push_back(nullptr);
  for (int stream = 0; stream < 3; ++stream) plan.stdio[stream] = request.descriptors[stream];
  if (header.has_folder) plan.folder = request.descriptors[3];
  return true;
}

[[noreturn]] void report_failure(int report) {
  const int code = errno;
  std::ignore = write(report, &code, sizeof code);
  _exit(127);
}

// Every descriptor but the standard streams and the report, which closes itself at the exec.
void close_other_descriptors(int report) {
  const bool below = report == FIRST_OTHER_DESCRIPTOR ||
                     syscall(SYS_close_range, FIRST_OTHER_DESCRIPTOR, report - 1, 0) == 0;
  if (below && syscall(SYS_close_range, report + 1, ~0U, 0) == 0) return;
  const long open_max = sysconf(_SC_OPEN_MAX);
  for (long descriptor = FIRST_OTHER_DESCRIPTOR; descriptor < open_max; ++descriptor) {
    if (descriptor != report) close(static_cast<int>(descriptor));
  }
}

// In a session of its own, with every signal at its default and unblocked, and no descriptor but
// its three streams. It is killed if the keeper is, where the system allows: the keeper ends its
// children itself however the host ends, and the signal only covers a keeper killed outright.
[[noreturn]] void become_child(const Plan& plan, pid_t keeper, int report) {
  for (int signal = 1; signal < NSIG; ++signal) std::signal(signal, SIG_DFL);
  std::ignore = prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (getppid() != keeper) _exit(127);
  if (setsid() < 0) report_failure(report);
  // Before the streams are put in place, which could take the folder's number.
  if (plan.folder >= 0 && fchdir(plan.folder) != 0) report_failure(report);
  if (plan.directory && chdir(plan.directory) != 0) report_failure(report);
  for (int stream = 0; stream < 3; ++stream) {
    if (dup2(plan.stdio[stream], stream) < 0) report_failure(report);
  }
  close_other_descriptors(report);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(plan.program, plan.argv.data(), plan.envp.data());
  report_failure(report);
}

class Keeper {
 public:
  explicit Keeper(int adoption_error) : adopts_orphans_(adoption_error == 0) {}

  void launch(Received& request) {
    Plan plan;
    if (!parse(request, plan)) {
      send_reply({.error = EINVAL});
      return;
    }
    // The host learns of the child's end by the hang-up of this pipe, which is closed here once
    // the child has ended: the host may not have pidfds, and cannot wait for a child not its own.
    int report[2] = {-1, -1};
    int ended[2] = {-1, -1};
    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(ended, O_CLOEXEC) != 0) {
      send_reply({.error = errno});
      for (const int end : {report[0], report[1], ended[0], ended[1]}) {
        if (end >= 0) close(end);
      }
      return;
    }
    const pid_t keeper = getpid();
    const pid_t pid = fork();
    if (pid == 0) become_child(plan, keeper, report[1]);
    const int clone_error = errno;
    close(report[1]);
    if (pid < 0) {
      close(report[0]);
      close(ended[0]);
      close(ended[1]);
      send_reply({.error = clone_error});
      return;
    }
    int code = 0;
    ssize_t got = 0;
    do {
      got = read(report[0], &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == sizeof code) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) continue;
      close(ended[0]);
      close(ended[1]);
      send_reply({.error = code});
      return;
    }
    launched_[pid] = ended[1];
    send_reply({.pid = pid}, ended[0]);
    close(ended[0]);
    // It may have ended already, and its SIGCHLD been read before it was known.
    report_ends();
  }

  void reap(pid_t pid) {
    const auto found = launched_.find(pid);
    if (found == launched_.end()) {
      send_reply({.pid = pid, .error = ECHILD});
      return;
    }
    if (found->second >= 0) close(found->second);
    launched_.erase(found);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) continue;
    send_reply({.pid = pid, .status = status});
  }

  // Closes the pipe of each child started here that has ended, leaving it unreaped.
  void report_ends() {
    for (auto& [pid, ended] : launched_) {
      if (ended < 0) continue;
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
        close(ended);
        ended = -1;
      }
    }
  }

  // Orphans that have come to the keeper, which no one else will wait for.
  void reap_orphans() const {
    for (const pid_t child : children()) {
      int status = 0;
      if (!launched_.contains(child)) waitpid(child, &status, WNOHANG);
    }
  }

  // SIGTERM to everything beneath, then SIGKILL to whatever is left after a grace. Where the host
  // is gone, its children have seen their input close with it, and some clean up after themselves
  // then (the shell removes its capture files): they get a grace of their own first.
  void end_everything(bool host_gone) {
    if (host_gone) wait_while_any_left(TERMINATION_GRACE);
    signal_all(SIGTERM);
    wait_while_any_left(TERMINATION_GRACE);
    const auto given_up = Clock::now() + KILLING_LIMIT;
    while (Clock::now() < given_up && signal_all(SIGKILL)) {
      std::this_thread::sleep_for(POLL_INTERVAL);
      reap_all();
    }
  }

 private:
  void wait_while_any_left(Clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until && reap_all() && !descendants().empty()) {
      std::this_thread::sleep_for(POLL_INTERVAL);
    }
  }

  // Whether any process was there to signal.
  bool signal_all(int signal) {
    const std::set<pid_t> found = descendants();
    for (const pid_t pid : found) kill(pid, signal);
    // Without /proc, the groups that the children lead still hold much of what they started.
    // Only those of children not yet reaped, whose numbers cannot have been given to anyone else.
    bool any = !found.empty();
    for (const auto& [session, ended] : launched_) any |= kill(-session, signal) == 0;
    return any;
  }

  // False once the keeper has no child left.
  static bool reap_all() {
    int status = 0;
    pid_t reaped = 0;
    while ((reaped = waitpid(-1, &status, WNOHANG | __WALL)) > 0) continue;
    return !(reaped < 0 && errno == ECHILD);
  }

  struct Process {
    pid_t parent;
    pid_t session;
    bool live;
  };

  // Each process by its number, from /proc.
  static std::map<pid_t, Process> processes() {
    std::map<pid_t, Process> found;
    if (DIR* folder = opendir("/proc")) {
      while (const dirent* entry = readdir(folder)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        std::ifstream file(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        std::getline(file, line);
        // "pid (name) state parent group session ...", and the name may hold anything.
        const std::size_t name_end = line.rfind(')');
        if (name_end == std::string::npos) continue;
        char state = 0;
        long parent = 0;
        long group = 0;
        long session = 0;
        if (std::sscanf(line.c_str() + name_end + 1, " %c %ld %ld %ld", &state, &parent, &group,
                        &session) != 4) {
          continue;
        }
        found[static_cast<pid_t>(pid)] = {static_cast<pid_t>(parent), static_cast<pid_t>(session),
                                          state != 'Z' && state != 'X'};
      }
      closedir(folder);
    }
    return found;
  }

  // The keeper's own children, ended or not.
  static std::vector<pid_t> children() {
    const pid_t self = getpid();
    std::vector<pid_t> found;
    std::ifstream listed("/proc/self/task/" + std::to_string(self) + "/children");
    if (listed) {
      for (pid_t pid = 0; listed >> pid;) found.push_back(pid);
      return found;
    }
    for (const auto& [pid, process] : processes()) {
      if (process.parent == self) found.push_back(pid);
    }
    return found;
  }

  // Every live process below the keeper, and, where orphans are not adopted, every process in the
  // session of a child not yet reaped.
  std::set<pid_t> descendants() const {
    std::map<pid_t, Process> processes = Keeper::processes();
    std::erase_if(processes, [](const auto& entry) { return !entry.second.live; });
    const pid_t self = getpid();
    std::set<pid_t> found;
    for (const auto& [pid, process] : processes) {
      if (pid == self) continue;
      if (!adopts_orphans_ && launched_.contains(process.session)) {
        found.insert(pid);
        continue;
      }
      std::set<pid_t> seen;
      for (pid_t above = process.parent; above > 1 && seen.insert(above).second;) {
        if (above == self) {
          found.insert(pid);
          break;
        }
        const auto next = processes.find(above);
        if (next == processes.end()) break;
        above = next->second.parent;
      }
    }
    return found;
  }

  bool adopts_orphans_;
  // Started here and not yet reaped, each leading a session, with the end of its pipe that
  // closes when it has ended, or -1 once it has.
  std::map<pid_t, int> launched_;
};

}  // namespace

int main() {
  const int adoption_error = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0 ? 0 : errno;
  sigset_t watched;
  sigemptyset(&watched);
  for (const int signal : {SIGCHLD, SIGTERM, SIGHUP, SIGINT}) sigaddset(&watched, signal);
  sigprocmask(SIG_BLOCK, &watched, nullptr);
  const int signals = signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);

  Keeper keeper(adoption_error);
  bool serving = send_reply({.pid = getpid(), .error = adoption_error});
  bool signalled = false;
  while (serving) {
    pollfd waits[2] = {{HOST, POLLIN, 0}, {signals, POLLIN, 0}};
    if (poll(waits, signals >= 0 ? 2 : 1, signals >= 0 ? -1 : 100) < 0 && errno != EINTR) break;
    if (waits[1].revents & POLLIN) {
      signalfd_siginfo caught{};
      while (read(signals, &caught, sizeof caught) == sizeof caught) {
        if (caught.ssi_signo != SIGCHLD) {
          serving = false;
          signalled = true;
        }
      }
    }
    if (signals < 0 || (waits[1].revents & POLLIN)) {
      keeper.report_ends();
      keeper.reap_orphans();
    }
    if (!serving || waits[0].revents == 0) continue;
    Received request;
    if (!receive(request)) break;
    if (request.header.kind == Request::Launch) {
      keeper.launch(request);
    } else if (request.header.kind == Request::Reap) {
      keeper.reap(request.header.pid);
    } else {
      send_reply({.error = EINVAL});
    }
  }
  keeper.end_everything(!signalled);
  return 0;
}
