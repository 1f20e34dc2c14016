/*
 * Forks and execs a child whose output lands in two files, then polls for its end. The constructor
 * returns once the fork succeeds, so a program that cannot be executed shows up only later, as
 * status 127 from Wait. Wait reaps the child and keeps the result, which also tells the destructor
 * that nothing is left to kill.
 */
#include "subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarn::testing {

Subprocess::Subprocess(const std::vector<std::string>& argv, const std::string& out_dir)
    : out_dir_(out_dir) {
  const std::string out = out_dir + "/stdout.txt";
  const std::string err = out_dir + "/stderr.txt";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The child starts with no blocked signals, whatever the test runner had.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    // _exit skips the exit handlers and stdio buffers inherited from the test process, which exit
    // would run and flush a second time.
    if (o < 0 || e < 0 || in < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

Subprocess::~Subprocess() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

void Subprocess::Signal(int sig) const { ::kill(pid_, sig); }

int Subprocess::Wait(std::chrono::milliseconds timeout) {
  if (exited_) return status_;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    // WNOHANG yields 0 while the child runs. Polling before the deadline check means that even
    // Wait(0ms) notices a child that has already ended.
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      signaled_ = WIFSIGNALED(st);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Reads the file afresh, so a call during the run returns what has been written so far.
std::string Subprocess::Stdout() const { return ReadText(out_dir_ + "/stdout.txt"); }
std::string Subprocess::Stderr() const { return ReadText(out_dir_ + "/stderr.txt"); }

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string MakeTempDir(const std::string& name) {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp overwrites the six X's in place, hence the writable string; with TMPDIR unset or
  // empty, name "a" gives /tmp/tarn_a_ plus six characters.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarn_" + name + "_XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace tarn::testing
