// What the browser host spends to find the owner of a connection's peer: one lookup in the
// kernel's socket tables (read anew for each connection), for a live loopback connection
// of this process, on this machine's tables as they are.
//
//   BM_PeerOwner  one PeerTables::Owner lookup (counter: the tables' lines)
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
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

void BM_PeerOwner(benchmark::State& state) {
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
    auto uid = tables.Owner(peer, server);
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
BENCHMARK(BM_PeerOwner)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
