#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelo {

// A fake service on a Unix socket that answers each request with scripted raw bytes and
// closes the connection. A route scripted as hanging reads the request and answers only once
// it is scripted an answer again, or never if the service is destroyed first.
class ScriptedUnixService {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string head;
    std::string body;
  };

  explicit ScriptedUnixService(std::string socketPath);
  ~ScriptedUnixService();
  ScriptedUnixService(const ScriptedUnixService&) = delete;
  ScriptedUnixService& operator=(const ScriptedUnixService&) = delete;

  // "METHOD /path" → the whole answer's bytes. An unscripted route answers 404.
  void answer(const std::string& route, std::string raw);
  // A JSON answer with the given status.
  void json(const std::string& route, int status, const std::string& body);
  void hang(const std::string& route);
  // The route answers a 200 head and keeps the connection: push() sends a line to every such
  // connection, endStreams() closes them.
  void stream(const std::string& route);
  void push(const std::string& line);
  void endStreams();
  size_t openStreams() const;

  std::vector<Request> requests() const;
  const std::string& path() const { return path_; }

 private:
  void serve();
  void handle(int fd);

  std::string path_;
  int listener_ = -1;
  int wakeRead_ = -1, wakeWrite_ = -1;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> answers_;
  std::map<std::string, bool> hanging_;
  std::condition_variable answered_;  // a hanging route was scripted an answer, or closing_
  bool closing_ = false;
  std::map<std::string, bool> streaming_;
  std::vector<int> streams_;
  std::vector<Request> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace kelo
