// A migration job's buffer of transfer tasks in front of the task manager:
// the tasks not yet accepted by the manager and the list of every task made
// for the job, which the checkpoint logic consumes in creation order.
//
// Thread safety: the buffer's own operations take no lock; callers hold `Mu`
// around them and around every other use of the two lists. Lock order: `Mu`
// before the task pool's lock.
#ifndef TARN_COMMON_TASK_H_
#define TARN_COMMON_TASK_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "common/type_defs.h"
#include "utils/status.h"

namespace tarn::common {

using TransferTaskPtr = std::shared_ptr<TransferTask>;

struct TransferTaskBuffer {
  // Tasks made from the job's object list and not yet accepted, oldest first.
  std::deque<TransferTaskPtr> LocalTaskBuffer;
  // Guards both lists; taken by the callers.
  std::mutex Mu;
  // Every task made for the job, in creation order, until the checkpoint
  // logic consumes it.
  std::deque<TransferTaskPtr> HasDoneTask;
  // Capacity: the buffer holds at most LocalBufferTaskSize + 1 tasks.
  int64_t LocalBufferTaskSize = 0;

  // Appends the task to both lists, or fails with "the task buffer is full".
  tarn::Status Add(TransferTaskPtr task);
  // The first buffered task, left in place; "the buffer is empty" if none.
  Result<TransferTaskPtr> Next() const;
};

}  // namespace tarn::common

#endif  // TARN_COMMON_TASK_H_
