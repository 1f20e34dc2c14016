// control_plane_emulator: a local control plane for tests and the demo. It
// serves the agent's four signed calls on one path, hands out the jobs of a
// jobs file with their keys encrypted for the worker, serves the jobs'
// list-file slices by plain GET, records the agent's progress reports, and
// has unsigned switches and a status page for tests. Flags are described in
// README.md.
//
// Threads: the HTTP server's worker pool runs the handlers (the state is
// behind one mutex); a signal thread stops the server on SIGINT/SIGTERM; the
// main thread runs the listener, which the "unreachable" switch closes for a
// while and opens again on the same port (a server whose listener was closed
// finishes its open connections on its own thread).
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control_plane_emulator/control_plane.h"
#include "emulator_common/auth_check.h"
#include "emulator_common/http_server.h"

namespace control_plane_emulator {
namespace {

using json = nlohmann::json;

struct Flags {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string path = "/v1/agent";
  std::string jobsFile;
  std::string publicKeyFile;
  std::map<std::string, std::string> credentials;
  int64_t maxSkewSeconds = 900;
  int64_t urlTtlSeconds = 3600;
  long failFirstDownloads = 0;
  int threads = 16;
  std::string accessLog;
};

const char* kUsage =
    "usage: control_plane_emulator --jobs=FILE --public-key=PEM --credentials=AK:SK...\n"
    "  [--host=127.0.0.1] [--port=0] [--path=/v1/agent] [--max-skew-seconds=900]\n"
    "  [--url-ttl-seconds=3600] [--fail-first-downloads=N] [--threads=16]\n"
    "  [--access-log=FILE|-]\n";

bool ParseFlags(int argc, char** argv, Flags* f) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto val = [&](const char* name, std::string* out) {
      const std::string p = std::string("--") + name + "=";
      if (a.rfind(p, 0) != 0) return false;
      *out = a.substr(p.size());
      return true;
    };
    std::string v;
    try {
      if (val("host", &v)) {
        f->host = v;
      } else if (val("port", &v)) {
        f->port = std::stoi(v);
      } else if (val("path", &v)) {
        if (v.empty() || v[0] != '/') return false;
        f->path = v;
      } else if (val("jobs", &v)) {
        f->jobsFile = v;
      } else if (val("public-key", &v)) {
        f->publicKeyFile = v;
      } else if (val("credentials", &v)) {
        const size_t c = v.find(':');
        if (c == std::string::npos || c == 0 || c + 1 == v.size()) return false;
        f->credentials[v.substr(0, c)] = v.substr(c + 1);
      } else if (val("max-skew-seconds", &v)) {
        f->maxSkewSeconds = std::stoll(v);
      } else if (val("url-ttl-seconds", &v)) {
        f->urlTtlSeconds = std::stoll(v);
      } else if (val("fail-first-downloads", &v)) {
        f->failFirstDownloads = std::stol(v);
      } else if (val("threads", &v)) {
        f->threads = std::max(1, std::stoi(v));
      } else if (val("access-log", &v)) {
        f->accessLog = v;
      } else {
        return false;
      }
    } catch (const std::exception&) {
      return false;
    }
  }
  return !f->jobsFile.empty() && !f->publicKeyFile.empty() && !f->credentials.empty();
}

// Query parameters from the raw target (name -> decoded value).
bool ParseQuery(const std::string& target, std::map<std::string, std::string>* out) {
  const size_t q = target.find('?');
  if (q == std::string::npos) return true;
  std::stringstream ss(target.substr(q + 1));
  std::string item;
  while (std::getline(ss, item, '&')) {
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    std::string k, v;
    if (!tools_common::PercentDecode(item.substr(0, eq), &k)) return false;
    if (eq != std::string::npos && !tools_common::PercentDecode(item.substr(eq + 1), &v)) {
      return false;
    }
    (*out)[k] = v;
  }
  return true;
}

// The listener's state: while the control plane is "unreachable" nothing
// listens on its port, so connections are refused; a request that arrives
// meanwhile on a connection opened before gets 503 and the connection closes.
class Reachability {
 public:
  using Clock = std::chrono::steady_clock;

  bool Down() const { return down_.load(); }

  // Closes the listener now and keeps it closed for d.
  void GoAway(std::chrono::milliseconds d) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      until_ = Clock::now() + d;
      down_ = true;
      ++generation_;
    }
    cv_.notify_all();
  }

  // Waits until a GoAway or the end of the process; true for a GoAway.
  bool WaitForGoAway(uint64_t seen) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return generation_ != seen || exiting_; });
    return !exiting_;
  }
  // Waits until the window ends (a later GoAway extends it); false at exit.
  bool WaitForReturn() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!exiting_) {
      const Clock::time_point until = until_;
      if (Clock::now() >= until) break;
      cv_.wait_until(lock, until);
    }
    if (exiting_) return false;
    down_ = false;
    return true;
  }
  uint64_t Generation() {
    std::lock_guard<std::mutex> lock(mu_);
    return generation_;
  }
  void Exit() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      exiting_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::atomic<bool> down_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point until_;  // guarded by mu_
  uint64_t generation_ = 0;  // guarded by mu_
  bool exiting_ = false;     // guarded by mu_
};

class Server {
 public:
  Server(Flags flags, ControlPlane* cp, Reachability* reach)
      : f_(std::move(flags)), cp_(cp), reach_(reach) {}

  bool OpenLog(std::string* error) {
    if (f_.accessLog.empty()) return true;
    if (f_.accessLog == "-") {
      logToStderr_ = true;
      return true;
    }
    logFile_.open(f_.accessLog, std::ios::app);
    if (!logFile_) {
      *error = "cannot open access log " + f_.accessLog;
      return false;
    }
    return true;
  }

  void Log(const httplib::Request& req, const httplib::Response& res) {
    if (!logToStderr_ && !logFile_.is_open()) return;
    const std::string line = tools_common::UtcStamp() + " " + req.remote_addr + " " +
                             req.method + " " + req.target + " " + std::to_string(res.status) +
                             " in=" + std::to_string(req.body.size()) + "\n";
    std::lock_guard<std::mutex> lock(logMu_);
    if (logToStderr_) {
      std::fputs(line.c_str(), stderr);
    } else {
      logFile_ << line;
      logFile_.flush();
    }
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    if (reach_->Down()) {
      res.set_header("Connection", "close");
      return Error(req, res, 503, "ServiceUnavailable", "the control plane is unreachable");
    }
    std::map<std::string, std::string> params;
    if (!ParseQuery(req.target, &params)) {
      return Error(req, res, 400, "InvalidURI", "The request URI is malformed");
    }
    try {
      if (req.path == f_.path) return Agent(req, res, params);
      if (req.path == "/status" && req.method == "GET") return Send(res, cp_->Status());
      if (req.path.rfind("/admin/", 0) == 0 && req.method == "POST") {
        return Admin(req, res, params);
      }
      // A slice URL's decoded path names the slice (a "/" of a task id is
      // escaped in it); elements a job's slicePath puts before it only shape
      // the URL.
      if (req.method == "GET") return Download(req, res, params, req.path.substr(1));
    } catch (const json::exception&) {
      return Error(req, res, 400, "MalformedJSON", "a member has the wrong type");
    }
    Error(req, res, 404, "NotFound", "no such resource");
  }

 private:
  void Send(httplib::Response& res, const ojson& body) {
    res.status = 200;
    res.set_content(body.dump(), "application/json;charset=utf-8");
  }

  void Error(const httplib::Request& req, httplib::Response& res, int status,
             const std::string& code, const std::string& message) {
    res.status = status;
    const json j = {{"code", code},
                    {"message", message},
                    {"requestId", req.get_header_value("x-ziv-request-id")}};
    res.set_content(j.dump(), "application/json");
  }

  void Agent(const httplib::Request& req, httplib::Response& res,
             const std::map<std::string, std::string>& params) {
    const tools_common::AuthInput in{req.method, req.target, tools_common::ClientHeaders(req),
                                     req.get_header_value("Authorization")};
    const tools_common::AuthOutcome a = tools_common::CheckAuthorization(
        in, f_.credentials, std::time(nullptr), f_.maxSkewSeconds);
    if (!a.ok) return Error(req, res, 403, a.code, a.message);

    const std::string& m = req.method;
    auto body = [&](json* out) {
      *out = json::parse(req.body, nullptr, false);
      if (out->is_object()) return true;
      Error(req, res, 400, "MalformedJSON", "the request body is not a JSON object");
      return false;
    };
    json j;
    if (m == "POST" && params.count("initialization")) {
      if (body(&j)) Send(res, cp_->Initialize(j));
    } else if (m == "GET" && params.count("listTask")) {
      auto token = params.find("agentToken");
      Send(res, cp_->ListTask(token == params.end() ? "" : token->second));
    } else if (m == "PUT" && params.count("update")) {
      if (body(&j)) Send(res, cp_->Update(j));
    } else if (m == "PUT" && params.count("quit")) {
      if (body(&j)) Send(res, cp_->Quit(j));
    } else {
      Error(req, res, 400, "InvalidRequest", "unknown agent call");
    }
  }

  void Admin(const httplib::Request& req, httplib::Response& res,
             const std::map<std::string, std::string>& params) {
    auto param = [&](const char* k) {
      auto it = params.find(k);
      return it == params.end() ? std::string() : it->second;
    };
    const std::string what = req.path.substr(7);
    if (what == "unreachable") {
      double seconds = -1;
      try {
        size_t used = 0;
        const std::string s = param("seconds");
        seconds = std::stod(s, &used);
        if (used != s.size()) seconds = -1;
      } catch (const std::exception&) {
        seconds = -1;
      }
      if (!(seconds > 0 && seconds <= 3600)) {
        return Error(req, res, 400, "InvalidArgument", "seconds must be a number in (0, 3600]");
      }
      reach_->GoAway(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
      res.set_header("Connection", "close");
      return Send(res, {{"ok", true}, {"seconds", seconds}});
    }
    if (what == "expire-token") {
      cp_->ExpireTokens();
      return Send(res, {{"ok", true}});
    }
    if (what == "remove-job") {
      if (!cp_->RemoveJob(param("taskId"))) {
        return Error(req, res, 404, "NoSuchTask", "no such task");
      }
      return Send(res, {{"ok", true}});
    }
    if (what == "running-status") {
      int64_t status = 0;
      try {
        size_t used = 0;
        const std::string s = param("status");
        status = std::stoll(s, &used);
        if (used != s.size()) throw std::invalid_argument("status");
      } catch (const std::exception&) {
        return Error(req, res, 400, "InvalidArgument", "status must be an integer");
      }
      if (!cp_->SetRunningStatus(param("taskId"), status)) {
        return Error(req, res, 404, "NoSuchTask", "no such task");
      }
      return Send(res, {{"ok", true}});
    }
    Error(req, res, 404, "NotFound", "no such switch");
  }

  void Download(const httplib::Request& req, httplib::Response& res,
                const std::map<std::string, std::string>& params, const std::string& fileName) {
    if (downloads_.fetch_add(1) < f_.failFirstDownloads) {
      return Error(req, res, 503, "ServiceUnavailable", "injected fault");
    }
    int64_t expires = 0;
    auto it = params.find("expires");
    try {
      if (it != params.end()) expires = std::stoll(it->second);
    } catch (const std::exception&) {
      expires = 0;
    }
    std::string data;
    int status = cp_->Slice(fileName, expires, &data);
    if (status == 404) {
      // Under a job's slicePath: the last path element of the raw target.
      std::string element = req.target.substr(0, req.target.find('?'));
      element = httplib::detail::decode_url(element.substr(element.rfind('/') + 1), false);
      if (element != fileName) status = cp_->Slice(element, expires, &data);
    }
    if (status == 403) return Error(req, res, 403, "AccessDenied", "the URL has expired");
    if (status != 200) return Error(req, res, 404, "NoSuchKey", "no such list file");
    res.status = 200;
    res.set_content(std::move(data), "text/plain");  // sets Content-Length
  }

  const Flags f_;
  ControlPlane* cp_;
  Reachability* reach_;
  std::atomic<long> downloads_{0};
  std::mutex logMu_;
  std::ofstream logFile_;
  bool logToStderr_ = false;
};

}  // namespace
}  // namespace control_plane_emulator

int main(int argc, char** argv) {
  using namespace control_plane_emulator;
  Flags f;
  if (!ParseFlags(argc, argv, &f)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string pem;
  {
    std::ifstream in(f.publicKeyFile, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    pem = ss.str();
    if (!in || pem.empty()) {
      std::fprintf(stderr, "control_plane_emulator: cannot read public key %s\n",
                   f.publicKeyFile.c_str());
      return 1;
    }
  }
  std::vector<Job> jobs;
  std::string err;
  if (!RsaEncrypt(pem, "", &err)) {
    std::fprintf(stderr, "control_plane_emulator: %s: %s\n", f.publicKeyFile.c_str(), err.c_str());
    return 1;
  }
  if (!LoadJobs(f.jobsFile, pem, &jobs, &err)) {
    std::fprintf(stderr, "control_plane_emulator: %s\n", err.c_str());
    return 1;
  }
  Options options;
  options.urlTtlSeconds = f.urlTtlSeconds;
  ControlPlane cp(std::move(jobs), options, [] { return static_cast<int64_t>(std::time(nullptr)); });
  Reachability reach;
  Server server(f, &cp, &reach);
  if (!server.OpenLog(&err)) {
    std::fprintf(stderr, "control_plane_emulator: %s\n", err.c_str());
    return 1;
  }

  // Signals are taken by one thread; the server threads never see them.
  const sigset_t sigs = tools_common::BlockTerminationSignals();
  auto handler = [&server](const httplib::Request& req, httplib::Response& res) {
    server.Handle(req, res);
  };
  auto makeServer = [&] {
    auto svr = std::make_unique<httplib::Server>();
    tools_common::ConfigureServer(*svr, f.threads);
    tools_common::RouteAll(*svr, handler);
    svr->set_logger([&server](const httplib::Request& req, const httplib::Response& res) {
      server.Log(req, res);
    });
    return svr;
  };

  // One server per stretch of reachability. A server whose listener closed
  // keeps its thread until its open connections end.
  struct Listening {
    std::unique_ptr<httplib::Server> svr;
    std::thread thread;
  };
  std::mutex listenMu;
  httplib::Server* current = nullptr;  // guarded by listenMu
  std::vector<Listening> closed;

  std::thread([&, sigs] {
    int sig = 0;
    sigwait(&sigs, &sig);
    reach.Exit();
    {
      std::lock_guard<std::mutex> lock(listenMu);
      if (current != nullptr) current->stop();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();

  int port = f.port;
  bool announced = false;
  for (;;) {
    const uint64_t seen = reach.Generation();
    auto svr = makeServer();
    if (!announced) {
      // Slice URLs name the bound address, so it is set before anyone can call.
      if (!tools_common::BindAndAnnounce(*svr, f.host, f.port, "control_plane_emulator",
                                         [&](int p) {
                                           port = p;
                                           cp.SetBaseUrl("http://" + f.host + ":" + std::to_string(p));
                                         })) {
        return 1;
      }
      announced = true;
    } else {
      bool bound = false;
      for (int i = 0; i < 100 && !bound; ++i) {
        bound = svr->bind_to_port(f.host, port);
        if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!bound) {
        std::fprintf(stderr, "control_plane_emulator: cannot bind %s:%d again\n", f.host.c_str(), port);
        std::fflush(nullptr);
        std::_Exit(1);
      }
    }
    httplib::Server* raw = svr.get();
    {
      std::lock_guard<std::mutex> lock(listenMu);
      current = raw;
    }
    std::thread serving([raw] { raw->listen_after_bind(); });
    // At a signal the signal thread ends the process.
    if (!reach.WaitForGoAway(seen)) {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    {
      std::lock_guard<std::mutex> lock(listenMu);
      current = nullptr;
      raw->stop();
    }
    closed.push_back({std::move(svr), std::move(serving)});
    if (!reach.WaitForReturn()) {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
}
