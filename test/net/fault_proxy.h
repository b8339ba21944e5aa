// A TCP proxy on a free loopback port in front of a server port, with the
// knobs the tests need to break a connection at will:
//
//   Cut()                every relayed connection is shut down (a dropped
//                        network or a server that closes);
//   Hold(true)           new connections are accepted but wait, unforwarded,
//                        until Hold(false) (a server that is out of reach);
//   Pause(true)          no byte moves either way on any connection, and
//                        they all stay open (a paused server);
//   PauseDownstream(true) the server's bytes are not passed on;
//   StopReading(true)    the client's bytes are no longer read (a server that
//                        stops reading: the client's writes fill up);
//   Delay(d)             each chunk of the server's bytes is passed on d
//                        after it arrived (a slow server).
//
// It also keeps the first bytes the server sent on the latest connection
// (the ConnectResponse on a plain ZooKeeper port) and counts connections.
// Header-only; every method may be called from any thread.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vyr::testnet {

class FaultProxy {
 public:
  explicit FaultProxy(int upstream_port) : upstream_port_(upstream_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(listen_fd_);
      throw std::runtime_error("cannot bind the fault proxy");
    }
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~FaultProxy() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      hold_ = false;
      cv_.notify_all();
    }
    paused_ = false;
    Cut();
    accept_thread_.join();
    for (auto& t : threads_) t.join();
    ::close(listen_fd_);
    for (int fd : fds_) ::close(fd);
  }
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  void Cut() {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  void Hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  void Pause(bool on) { paused_ = on; }
  void PauseDownstream(bool on) { paused_down_ = on; }
  void StopReading(bool on) { stop_reading_ = on; }
  void Delay(std::chrono::milliseconds d) { delay_ms_ = d.count(); }

  int connections() const { return connections_; }
  std::string FirstServerBytes() {
    std::lock_guard lock(mu_);
    return first_server_bytes_;
  }

 private:
  using Clock = std::chrono::steady_clock;

  void AcceptLoop() {
    while (true) {
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
      }
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      fds_.push_back(c);
      ++connections_;
      threads_.emplace_back([this, c] { Serve(c); });
    }
  }

  bool Stopped() {
    std::lock_guard lock(mu_);
    return stop_;
  }

  void Serve(int client) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !hold_; });
      if (stop_) return;
    }
    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(upstream_port_));
    {
      std::lock_guard lock(mu_);
      fds_.push_back(up);
    }
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::shutdown(client, SHUT_RDWR);
      return;
    }
    {
      std::lock_guard lock(mu_);
      first_server_bytes_.clear();
    }
    bool first = true;
    char buf[65536];
    while (!Stopped()) {
      const bool paused = paused_;
      const short up_events = paused || stop_reading_ ? 0 : POLLIN;
      const short down_events = paused || paused_down_ ? 0 : POLLIN;
      pollfd p[2] = {{client, up_events, 0}, {up, down_events, 0}};
      if (::poll(p, 2, 20) < 0) break;
      if (p[0].revents & (POLLERR | POLLHUP)) break;
      if (p[0].revents & POLLIN) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0 || ::send(up, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      if (p[1].revents & POLLIN) {
        const auto arrived = Clock::now();
        const ssize_t n = ::recv(up, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (first) {
          std::lock_guard lock(mu_);
          first_server_bytes_.assign(buf, static_cast<size_t>(n));
          first = false;
        }
        std::this_thread::sleep_until(arrived + std::chrono::milliseconds(delay_ms_.load()));
        if (::send(client, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      } else if (p[1].revents & (POLLERR | POLLHUP)) {
        break;
      }
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(up, SHUT_RDWR);
    // The descriptors stay open until the proxy goes away, so that Cut()
    // never shuts down a number that was reused meanwhile.
  }

  const int upstream_port_;
  int listen_fd_ = -1, port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false, hold_ = false;
  std::atomic<bool> paused_{false}, paused_down_{false}, stop_reading_{false};
  std::atomic<long long> delay_ms_{0};
  std::atomic<int> connections_{0};
  std::vector<int> fds_;
  std::list<std::thread> threads_;
  std::thread accept_thread_;
  std::string first_server_bytes_;
};

}  // namespace vyr::testnet
