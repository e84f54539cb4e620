// What the browser host spends to find the owner of a connection's peer: one lookup in the
// kernel's socket tables (read anew for each connection), for a live loopback connection
// of this process, on this machine's tables as they are.
//
//   BM_PeerOwner             one PeerTables::Owner lookup (the kernel's socket diagnostics)
//   BM_PeerOwnerFromTables   the same found in /proc/net/tcp and tcp6, read anew, as the
//                            lookup does where the diagnostics are not available
// (counter: the tables' lines, which the second's time grows with)
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "peer.h"

using namespace sentrova::browser;

namespace {

uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// The owner found in the tables read anew.
std::optional<uid_t> FromTables(uint16_t peer, uint16_t server) {
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto uid = LoopbackSocketOwner(text, peer, server)) return uid;
  }
  return std::nullopt;
}

template <bool kTables>
void BM_Owner(benchmark::State& state) {
  // A listening socket and one connection to it, as a page's would be.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 4) != 0) {
    state.SkipWithError("no loopback socket");
    return;
  }
  a.sin_port = htons(LocalPort(listener));
  if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    state.SkipWithError("no loopback connection");
    return;
  }
  const uint16_t server = LocalPort(listener), peer = LocalPort(client);
  PeerTables tables;
  bool found = true;
  for (auto _ : state) {
    auto uid = kTables ? FromTables(peer, server) : tables.Owner(peer, server);
    found = found && uid.has_value();
    benchmark::DoNotOptimize(uid);
  }
  if (!found) state.SkipWithError("the peer was not found");
  size_t lines = 0;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) ++lines;
  }
  state.counters["table_lines"] = static_cast<double>(lines);
  ::close(client);
  ::close(listener);
}
void BM_PeerOwner(benchmark::State& state) { BM_Owner<false>(state); }
void BM_PeerOwnerFromTables(benchmark::State& state) { BM_Owner<true>(state); }
BENCHMARK(BM_PeerOwner)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerOwnerFromTables)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
