// Runs a program with some system calls refused, as container profiles refuse the calls that they
// do not know or do not allow: refuse-calls CALL[,CALL...] PROGRAM [ARGUMENT...]
// A CALL is the name of one below, or "prctl=OPTION" or "fcntl=COMMAND" to refuse one option of
// the call alone, and may end in ":ERRNO" to be refused with that error number rather than EPERM.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#ifndef SYS_openat2
#define SYS_openat2 437
#endif
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

#if defined(__x86_64__)
constexpr unsigned ARCHITECTURE = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned ARCHITECTURE = AUDIT_ARCH_AARCH64;
#else
#error "no audit architecture for this machine"
#endif

namespace {

struct Known {
  std::string_view name;
  unsigned number;
  unsigned option_argument = 0;  // Which argument an option names.
};
constexpr Known CALLS[] = {
    {"fcntl", SYS_fcntl, 1},
    {"openat2", SYS_openat2},
    {"pidfd_open", SYS_pidfd_open},
    {"prctl", SYS_prctl},
};

const Known* find_call(std::string_view name) {
  for (const Known& call : CALLS) {
    if (call.name == name) return &call;
  }
  return nullptr;
}

sock_filter refuse_with(unsigned error) {
  return BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA));
}
constexpr sock_filter ALLOW = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
constexpr sock_filter LOAD_NUMBER = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));

// Refuses `call`, or only where its option argument is `option`; otherwise goes on past it, with
// the call's number loaded again.
void add_refusal(std::vector<sock_filter>& filter, const Known& call, long option, unsigned error) {
  const unsigned number = call.number;
  if (option < 0) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1));
    filter.push_back(refuse_with(error));
    return;
  }
  // The low half of the argument, which is where a little-endian machine keeps it.
  const auto argument = static_cast<unsigned>(offsetof(seccomp_data, args) +
                                              call.option_argument * sizeof(std::uint64_t));
  filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 4));
  filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument));
  filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(option), 0, 1));
  filter.push_back(refuse_with(error));
  filter.push_back(LOAD_NUMBER);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: refuse-calls CALL[,CALL...] PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCHITECTURE, 1, 0),
      ALLOW,
      LOAD_NUMBER,
  };
  const std::string calls = argv[1];
  for (std::size_t at = 0; at <= calls.size();) {
    const std::size_t comma = std::min(calls.find(',', at), calls.size());
    std::string each = calls.substr(at, comma - at);
    unsigned error = EPERM;
    if (const std::size_t colon = each.find(':'); colon != std::string::npos) {
      error = static_cast<unsigned>(std::strtoul(each.c_str() + colon + 1, nullptr, 10));
      each.resize(colon);
    }
    const std::size_t equals = each.find('=');
    const Known* call = find_call(std::string_view(each).substr(0, equals));
    if (!call || error == 0 || error > SECCOMP_RET_DATA) {
      std::fprintf(stderr, "refuse-calls: cannot refuse %s\n", each.c_str());
      return 2;
    }
    add_refusal(
        filter, *call,
        equals == std::string::npos ? -1 : std::strtol(each.c_str() + equals + 1, nullptr, 0),
        error);
    at = comma + 1;
  }
  filter.push_back(ALLOW);
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::perror("refuse-calls: seccomp");
    return 2;
  }
  execvp(argv[2], argv + 2);
  std::perror("refuse-calls: exec");
  return 127;
}
