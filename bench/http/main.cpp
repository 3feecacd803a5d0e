// Requests per second of the HTTP server alone: a server on the platform library with a handler
// like the program's GET /api/ (a small JSON answer behind one filter), loaded by wrk with the given
// arguments (default: 4 threads, 16 connections, 10 s), and beside it a minimal Beast server that
// writes back the very bytes the first answered, loaded the same way; it prints both and their
// ratio. Prints the load average before and after, since the machine may be shared.
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "MinimalBeastServer.h"
#include "platform/http/HttpServer.h"
#include "support/WebTestClient.h"

extern char** environ;

using namespace brelvox;

namespace {

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Runs wrk, echoes its report and returns its requests a second (0 when it failed).
double runWrk(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid;
  int spawned = posix_spawnp(&pid, "wrk", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    std::cerr << "cannot run wrk\n";
    return 0;
  }
  std::string report;
  char chunk[4096];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) report.append(chunk, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::cout << report;
  auto at = report.find("Requests/sec:");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos) return 0;
  return std::stod(report.substr(at + 13));
}

}  // namespace

int main(int argc, char** argv) {
  HttpServerOptions options;
  options.host = "127.0.0.1";
  HttpServer server(options);
  server.addFilter([](const HttpServerRequest&, HttpServerResponse& response, const std::function<void()>& next) {
    response.setHeader("Cache-Control", "no-cache");
    next();
  });
  server.mount("/api/*", [](const HttpServerRequest& request, HttpServerResponse& response) {
    response.setContentType("application/json");
    response.setCharacterEncoding("utf-8");
    response.write(R"({"artist":"The Benchmark Ensemble","title":"Broadcast Number Two Hundred","playerState":1,)"
                   R"("duration":245,"position":118,"volume":64,"repeat":false,"shuffle":true,"path":")" +
                   request.path + R"(","host":"benchhost"})");
  });
  server.start();
  // The same bytes, head and body, as the server answers wrk's request.
  int fd = test::connectLoopback(server.port(), 5000);
  const std::string request = "GET /api/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char chunk[4096];
  while (answer.find("benchhost\"}") == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    answer.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  MinimalBeastServer minimal(answer, options.ioThreads);

  std::vector<std::string> wrk = {"wrk"};
  if (argc > 1)
    wrk.insert(wrk.end(), argv + 1, argv + argc);
  else
    wrk.insert(wrk.end(), {"-t4", "-c16", "-d10s", "--latency"});
  std::cout << "load average before: " << loadAverage() << std::endl;
  auto against = [&](int port) {
    auto arguments = wrk;
    arguments.push_back("http://127.0.0.1:" + std::to_string(port) + "/api/");
    return runWrk(arguments);
  };
  std::cout << "== the server\n";
  double ours = against(server.port());
  std::cout << "== a minimal Beast server, the same bytes\n";
  double minimalRate = against(minimal.port());
  std::cout << "load average after: " << loadAverage() << std::endl;
  if (ours > 0 && minimalRate > 0)
    std::printf("requests/s: server %.0f, minimal Beast %.0f, ratio %.2f\n", ours, minimalRate, ours / minimalRate);
  server.stop();
  return ours > 0 && minimalRate > 0 ? 0 : 1;
}
