// e2e_tripwire: a plain TCP relay in front of a server that kills (or
// pauses) the server the moment a client sends a given text, so that a
// scenario can end the server at an exact point of a tool's conversation
// with it.
//
//   e2e_tripwire LISTEN_ADDRESS LISTEN_PORT SERVER_ADDRESS SERVER_PORT TEXT PID DIR [pause]
//
// Every accepted connection is relayed to SERVER_ADDRESS:SERVER_PORT in
// both directions. When the bytes a client sends contain TEXT (also across
// reads), the data that holds it is not passed on: PID gets SIGKILL, the
// relay waits (10 s at most) until the server's port refuses connections,
// creates DIR/tripped and exits, which closes every relayed connection.
// DIR/ready is created once the relay listens. Exit 1 when it cannot
// listen, 2 on a bad command line, 3 when the server outlives the kill.
// With "pause", PID gets SIGSTOP instead, the data is passed on all the
// same (to a server that no longer answers), DIR/tripped is created and the
// relay goes on: the server is paused, not gone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace {

struct Config {
  sockaddr_in server{};
  std::string text;
  pid_t pid = 0;
  std::string dir;
  bool pause = false;
};


bool ParseAddress(const char* address, const char* port, sockaddr_in* out) {
  out->sin_family = AF_INET;
  const int p = std::atoi(port);
  out->sin_port = htons(static_cast<uint16_t>(p));
  return p > 0 && p < 65536 && inet_pton(AF_INET, address, &out->sin_addr) == 1;
}

bool Refuses(const sockaddr_in& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool refused =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0;
  ::close(fd);
  return refused;
}

void Touch(const std::string& path) { std::ofstream(path) << ""; }

// True when every thread of `pid` is stopped ("T" in its stat line).
bool AllThreadsStopped(pid_t pid) {
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;  // thread gone
    if (stat[close + 2] != 'T') return false;
  }
  return !ec;
}

// Pauses the server, once. A stop reaches a process's threads one after
// another: the data is passed on only once none of them can answer it
// (10 s at most).
void PauseServer(const Config& config) {
  static std::atomic<bool> paused{false};
  if (paused.exchange(true)) return;
  ::kill(config.pid, SIGSTOP);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!AllThreadsStopped(config.pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Touch(config.dir + "/tripped");
}

// Kills the server and ends the relay with every connection.
[[noreturn]] void Trip(const Config& config) {
  static std::mutex once;
  once.lock();  // never unlocked: the first trip ends the process
  ::kill(config.pid, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Refuses(config.server)) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fputs("e2e_tripwire: the server still accepts connections\n", stderr);
      std::_Exit(3);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Touch(config.dir + "/tripped");
  std::_Exit(0);
}

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void Relay(int client, const Config& config) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(server, reinterpret_cast<const sockaddr*>(&config.server), sizeof config.server) !=
      0) {
    ::close(server);
    ::close(client);
    return;
  }
  // The client's last bytes, so that TEXT split over two reads is seen.
  std::string window;
  char buf[16384];
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) break;
    if (fds[0].revents != 0) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      window.append(buf, static_cast<size_t>(n));
      if (window.find(config.text) != std::string::npos) {
        if (!config.pause) Trip(config);
        PauseServer(config);
      }
      if (window.size() > config.text.size()) window.erase(0, window.size() - config.text.size());
      if (!SendAll(server, buf, static_cast<size_t>(n))) break;
    }
    if (fds[1].revents != 0) {
      const ssize_t n = ::recv(server, buf, sizeof buf, 0);
      if (n <= 0 || !SendAll(client, buf, static_cast<size_t>(n))) break;
    }
  }
  ::close(server);
  ::close(client);
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  sockaddr_in listen_address{};
  const bool pause = argc == 9 && std::string(argv[8]) == "pause";
  if ((argc != 8 && !pause) || !ParseAddress(argv[1], argv[2], &listen_address) ||
      !ParseAddress(argv[3], argv[4], &config.server) || *argv[5] == '\0' ||
      std::atoi(argv[6]) <= 0) {
    std::fputs(
        "usage: e2e_tripwire LISTEN_ADDRESS LISTEN_PORT SERVER_ADDRESS SERVER_PORT TEXT PID DIR "
        "[pause]\n",
        stderr);
    return 2;
  }
  config.text = argv[5];
  config.pid = static_cast<pid_t>(std::atoi(argv[6]));
  config.dir = argv[7];
  config.pause = pause;

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&listen_address),
             sizeof listen_address) != 0 ||
      ::listen(listener, 16) != 0) {
    std::perror("e2e_tripwire: listen");
    return 1;
  }
  Touch(config.dir + "/ready");
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::thread(Relay, client, std::cref(config)).detach();
  }
}
