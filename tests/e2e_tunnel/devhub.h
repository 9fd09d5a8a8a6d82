// The development hub as a child process, with its admin API.
#pragma once

#include <curl/curl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "packages/core/files.h"

// Runs the development hub binary as a child process for one test and talks to its admin HTTP API.
// The constructor spawns the binary on loopback ports the OS picks and waits for it to write a
// ready file. It then reads the hub's URLs from that file, and the "http" one becomes the base for
// call and events. call sends one JSON request per invocation through a fresh libcurl handle. The
// destructor sends SIGTERM and reaps the child. environ is declared here so posix_spawn can hand
// this process's environment to the child.
extern char** environ;

namespace calvex::e2e {

using nlohmann::json;

class DevHub {
 public:
  // Port 0 on both listeners lets several hubs run at once; the real addresses are known only from
  // the ready file. Extra arguments go after the defaults.
  DevHub(const std::string& bin, const std::string& dir, std::vector<std::string> extra = {}) : dir_(dir) {
    std::string ready = dir + "/ready.json";
    std::vector<std::string> args{bin,  "-addr", "127.0.0.1:0", "-tls-addr", "127.0.0.1:0",
                                  "-ready-file", ready,  "-quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // argv points into the strings held by args, so args must stay alive and unchanged until
    // posix_spawn returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("devhub did not start");
    }
    // Bounds the wait at 3000 × 10 ms, about 30 s, for the hub to write its ready file.
    for (int i = 0; i < 3000 && !std::filesystem::exists(ready); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    urls = json::parse(*readFile(ready));
    admin = urls["http"].get<std::string>();
  }
  ~DevHub() {
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
  }

  // Any HTTP verb goes through CURLOPT_CUSTOMREQUEST. A null body sends no request body at all.
  json call(const std::string& method, const std::string& path, const json& body = nullptr) {
    CURL* c = curl_easy_init();
    std::string out, text = body.is_null() ? "" : body.dump();
    std::string url = admin + path;
    // Keeps libcurl from using signals, since the tests run other threads alongside.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    // The POSTFIELDS pointer refers to text, which stays alive until curl_easy_perform returns.
    if (!body.is_null()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, text.c_str());
    // The unary + turns the capture-less lambda into a plain function pointer, which the variadic
    // setopt needs.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) throw std::runtime_error(std::string("admin call failed: ") + curl_easy_strerror(rc));
    // An empty reply becomes JSON null, and a reply that is not JSON comes back as a JSON string
    // instead of throwing.
    if (out.empty()) return nullptr;
    auto j = json::parse(out, nullptr, false);
    return j.is_discarded() ? json(out) : j;
  }
  // Events of a type for a node, waiting until at least min exist.
  json events(const std::string& type, const std::string& node, int min = 1, int waitMS = 20000) {
    return call("GET", "/admin/events?type=" + type + "&node=" + node + "&min=" + std::to_string(min) +
                           "&wait_ms=" + std::to_string(waitMS));
  }

  json urls;
  std::string admin;

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace calvex::e2e
