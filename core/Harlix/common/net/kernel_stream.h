// A capability of connections that are kernel stream sockets underneath: the
// copy routine moves bytes between two of them with splice, waiting through
// the connections themselves so that deadlines and Close keep working.
#pragma once

#include "Harlix/common/errors/error.h"
#include "Harlix/common/runtime/task.h"

namespace harlix::net {

class KernelStream {
 public:
  // The socket's descriptor; valid until the connection is closed.
  virtual int NativeHandle() const = 0;
  // Waits until bytes are ready to read (true) or the stream has ended
  // (false), without taking any; an error on the read deadline, Close or a
  // reset. `known_empty`: the caller has just found the socket empty.
  virtual Task<Result<bool>> WaitData(bool known_empty) = 0;
  // Waits until there is room to write, under the write deadline and Close.
  virtual Task<Error> WaitWritable() = 0;
  // A copy of the descriptor (close-on-exec, owned by the caller) for code
  // that moves bytes itself and must never reach another socket through a
  // number reused after a Close; -1 once closed or when none can be had.
  virtual int DuplicateHandle() = 0;

 protected:
  ~KernelStream() = default;
};

}  // namespace harlix::net
