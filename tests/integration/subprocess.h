// Runs a program as a real child process for integration tests: standard
// output and error go to files, signals can be sent, and the wait is bounded.
#ifndef TARN_TESTS_INTEGRATION_SUBPROCESS_H_
#define TARN_TESTS_INTEGRATION_SUBPROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarn::testing {

class Subprocess {
 public:
  // Starts argv[0] with the given arguments; out_dir receives stdout.txt and stderr.txt.
  Subprocess(const std::vector<std::string>& argv, const std::string& out_dir);
  ~Subprocess();  // kills the child if it still runs
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits for the exit; returns the exit status, or -1 on a time-out or when
  // the child ended by a signal (then `signaled` is set). Once the child has
  // been reaped, every later call answers at once with the same result.
  int Wait(std::chrono::milliseconds timeout);
  bool signaled() const { return signaled_; }
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  bool signaled_ = false;
  int status_ = -1;  // the result Wait gave when it reaped the child
  std::string out_dir_;
};

std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text);
// Polls until pred() holds or the timeout passes; returns pred()'s last value.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout);

// A fresh empty directory under the test temp dir.
std::string MakeTempDir(const std::string& name);

}  // namespace tarn::testing

#include <thread>

template <typename Pred>
bool tarn::testing::WaitUntil(Pred pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

#endif  // TARN_TESTS_INTEGRATION_SUBPROCESS_H_
